// Chunk movement over the data connection, against the scripted stack.
#include "fakestack.h"

#include <cstdio>
#include <unistd.h>

using TransferTest = StackTest;

TEST_F(TransferTest, PartialAndZeroWritesNeverLoseBytes) {
    std::string chunk(1000, '\0');
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7);
    // The writes take 300, 0, 0, 500 and then the last 200 bytes; a zero write after a good wait
    // is tried again.
    fake.writeLimit = {300, 0, 0, 500, -1};
    EXPECT_EQ(putbytes(4, chunk.data(), 1000), 0);
    EXPECT_EQ(fake.written, chunk);
    EXPECT_EQ(fake.selects.size(), 5u); // a wait before every write
}

TEST_F(TransferTest, ZeroWriteAfterFailedWaitGivesUp) {
    fake.selectResult = -1;
    // Once the wait has failed, a zero write is no longer retried but ends the call with 19.
    fake.writeLimit = {0};
    EXPECT_EQ(putbytes(4, "abc", 3), 19);
}

TEST_F(TransferTest, WriteTimeoutAndFailure) {
    fake.selectResult = 0;
    EXPECT_EQ(putbytes(4, "abc", 3), 18);
    EXPECT_EQ(output(), "\r\nSelect timeout\r\n");
    // The wait now succeeds, so the failure comes from the write itself: 19 instead of 18, and
    // nothing printed.
    fake.selectResult = 1;
    fake.writeLimit = {-2};
    EXPECT_EQ(putbytes(4, "abc", 3), 19);
    EXPECT_EQ(output(), "");
}

TEST_F(TransferTest, ReadGathersFullChunks) {
    fake.input = std::string(2500, 'z');
    char b[1000];
    EXPECT_EQ(getbytes(4, b, 1000), 1000);
    EXPECT_EQ(getbytes(4, b, 1000), 1000);
    EXPECT_EQ(getbytes(4, b, 1000), 500);
    EXPECT_EQ(getbytes(4, b, 1000), 0);
}

TEST_F(TransferTest, UnreadableLocalFileIsAnErrorNotTheEnd) {
    char dir[] = "/tmp/velkftp-unit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dataState = 1;
    // A directory can be opened for reading but its reads fail, which must give 17 and not pass
    // for an empty file.
    EXPECT_EQ(writeDataLine(dir), 17);
    EXPECT_EQ(output(), std::string("Reading from ") + dir +
                            "...error reading from local datafile\r\n"
                            "\r\nUpload done. Closing data socket.\r\n");
    // Even a failed upload closes the data socket, once, and clears dataState.
    EXPECT_EQ(dataState, 0);
    EXPECT_EQ(fake.closed, (std::vector<int16_t>{4}));
    rmdir(dir);
}

TEST_F(TransferTest, DownloadIntoFullDeviceFailsEvenWhenOnlyTheCloseFails) {
    dataState = 1;
    // Four bytes can sit in a buffer until the close, where /dev/full refuses them, so the close's
    // result must count too.
    fake.input = "tiny";
    EXPECT_EQ(readDataLine("/dev/full"), 15);
    EXPECT_EQ(output(), "Writing to /dev/full...#4error writing to local datafile\r\n"
                        "\r\nDownload done. Closing data socket.\r\n");
}
