#include "support/vrexlisted.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kop.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace {

int32_t *gStop = nullptr;
void RaiseStop(void *) {
  if (gStop != nullptr)
    *gStop = 1;
}

} // namespace

void RunEveryListedTest(const VrexListedKind &kind) {
  auto host = std::make_unique<TestHost>("machine pyx_driver=loaded" +
                                         kind.Machine + "\n" + kind.Line);
  ASSERT_EQ(
      KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK),
      KOP_SUCCESS);
  VREX_ADAPTER_NODE *list = nullptr;
  ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &list),
            KOP_SUCCESS);
  ASSERT_GE(VrexGetAdapterCount(list), 1u);
  VREX_ADAPTER_NODE *node = VrexGetAdapterListItem(list, 0);
  ASSERT_EQ(VrexInitializeAdapter(kind.Flags, node), KOP_SUCCESS);
  // A zero-filled room: some families leave the count as it was and end their
  // list with a 0.
  uint32_t ids[128] = {};
  uint32_t count = 128;
  ASSERT_EQ(VrexGetSupportedTests(node, &count, ids), KOP_SUCCESS);
  ASSERT_GT(count, 0u);
  ASSERT_NE(ids[0], 0u);
  for (uint32_t i = 0; i < count && ids[i] != 0; ++i) {
    SCOPED_TRACE(testing::Message()
                 << "test " << ids[i] << " " << VrexGetTestName(ids[i]));
    // A record each test with an argument can take (no packet counts, an empty
    // text).
    std::vector<uint8_t> argument(4096, 0);
    int32_t stop = 0;
    gStop = &stop;
    // The frame engine calls the node's callback as it runs: the first call
    // raises the stop flag.
    node->Callback = RaiseStop;
    node->CallbackContext = node;
    node->CallbackInterval = 1;
    const uint32_t status = VrexPerformDiagnosticTest(
        node, nullptr, 0, ids[i], &stop, argument.data(), 0);
    node->Callback = nullptr;
    gStop = nullptr;
    EXPECT_NE(status, KOP_NOT_IMPLEMENTED);
  }
  VrexFreeAdapterList(&list);
  KopExitOs();
}
