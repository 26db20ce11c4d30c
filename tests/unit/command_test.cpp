// Command files that cannot be read.
#include "fakestack.h"

#include <unistd.h>

using CommandTest = StackTest;

TEST_F(CommandTest, CommandFileThatOpensButCannotBeReadFails) {
    char dir[] = "/tmp/velkftp-unit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A directory opens for reading but its first read fails, so the status must come from the
    // read error, not from a failed open.
    EXPECT_EQ(readCommandFile(dir), 23);
    EXPECT_EQ(output(), std::string("Reading commands from file ") + dir +
                            "...\r\nError reading local command file.\r\n");
    EXPECT_TRUE(fake.sends.empty());
    rmdir(dir);
}
