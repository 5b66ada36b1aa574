// The firmware handler tables of the emulated adapters: every opcode is answered by one row unless a
// later row says it overrides, and the rule's check catches the rows that break it.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "devices/brak/brakcommand.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/dravo/dravosync.h"
#include "devices/emuhandlers.h"
#include "devices/halv/halvcommand.h"

namespace emuhandlers_test {

using namespace emu;

namespace {

struct Row {
    uint16_t Opcode;
    int Id;
    bool Overrides = false;
};

TEST(EmuHandlerTables, EveryModelAnswersEachOpcodeFromOneRow) {
    EXPECT_EQ(HalvHandlers().Problems(), std::vector<std::string>{});
    EXPECT_EQ(BrakHandlers().Problems(), std::vector<std::string>{});
    EXPECT_EQ(DravoHifHandlers().Problems(), std::vector<std::string>{});
    EXPECT_EQ(DravoRuvikHandlers().Problems(), std::vector<std::string>{});
}

TEST(EmuHandlerTables, OverridingRowsAnswerAndTheCheckNamesStrayRows) {
    struct Case {
        const char* name;
        std::vector<Row> first, second;
        int answer;  // Id of the row that answers 0x0100
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"one row each", {{0x0100, 1}}, {{0x0200, 2}}, 1, {}},
        {"a later row overrides", {{0x0100, 1}}, {{0x0100, 2, true}}, 2, {}},
        {"a second plain row", {{0x0100, 1}}, {{0x0100, 2}}, 2, {"0x0100: a second row that does not override"}},
        {"an override of nothing", {}, {{0x0100, 2, true}}, 2, {"0x0100: overrides no earlier row"}},
        {"two plain rows in one table", {{0x0100, 1}, {0x0100, 3}}, {}, 3,
         {"0x0100: a second row that does not override"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmuHandlerIndex<Row> index{std::span<const Row>(c.first), std::span<const Row>(c.second)};
        ASSERT_NE(index.Find(0x0100), nullptr);
        EXPECT_EQ(index.Find(0x0100)->Id, c.answer);
        EXPECT_EQ(index.Find(0x0300), nullptr);
        EXPECT_EQ(index.Problems(), c.problems);
    }
}

}  // namespace

}  // namespace emuhandlers_test
