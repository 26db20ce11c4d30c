// The entry point: process and console set-up, then the run.
#include "console.h"
#include "driver.h"
#include "process.h"
#include "sandbox.h"

int main(int argc, char **argv) {
    hidePasswords(argc, argv);
    processSetup();
    consoleSetup();
    sandboxEnable();
    int16_t status = velkftp(argc, argv);
    consoleFlush();
    return status;
}
