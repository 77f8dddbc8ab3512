// The id-list file on POSIX: a FIFO or a device in its place is not read.
#include <gtest/gtest.h>

#include "engine/tzq_kyv_cli_types.h"
#include "tests/engine/setup_test_util.h"
#include "tests/support/kyv_test_fifo.h"

TEST(CliIdListPosix, FifoAndDeviceAreNotRead) {
  TempDir dir;
  TKyvSortedAnsiStringList list;
  // A FIFO blocked the open, a device never ended.
  ASSERT_TRUE(kyvfifo::MakeFifo(dir.Path() + "/fifo"));
  EXPECT_TRUE(kyvfifo::EndsWithoutWaiting(dir.Path() + "/fifo", [&] {
    LoadIdListFile(FromU8(dir.Path() + "/fifo"), list);
  }));
  LoadIdListFile(u"/dev/zero", list);
  EXPECT_EQ(list.Count(), 0);
}
