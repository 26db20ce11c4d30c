#include "velkftp.h"

int main(int argc, char **argv) {
    nov::consoleSetup();
    return velkftp(argc, argv);
}
