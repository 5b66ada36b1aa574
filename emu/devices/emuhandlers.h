// Admin-command handler tables of an emulated firmware: one table per area, each row {opcode,
// handler, answered in recovery, overrides}. An opcode is answered by exactly one row, unless a
// later table's row says it overrides the earlier one (it may then run the earlier row itself);
// the last overriding row answers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace emu {

// The rows of all areas by opcode, looked up once per command.
template <class Row>
class EmuHandlerIndex {
public:
    explicit EmuHandlerIndex(std::initializer_list<std::span<const Row>> tables) {
        for (auto table : tables)
            for (const Row& row : table) {
                Tables_.push_back(&row);
                Rows_[row.Opcode] = &row;
            }
    }
    // The row that answers the opcode, or null when none does.
    const Row* Find(uint16_t opcode) const {
        auto found = Rows_.find(opcode);
        return found == Rows_.end() ? nullptr : found->second;
    }
    // Every row that breaks the rule above, as "0xOPCODE: what" lines: a second row of an opcode
    // that does not say it overrides, or an overriding row with nothing before it.
    std::vector<std::string> Problems() const {
        std::vector<std::string> problems;
        std::unordered_map<uint16_t, int> seen;
        for (const Row* row : Tables_) {
            int& before = seen[row->Opcode];
            char text[80];
            if (before != 0 && !row->Overrides) {
                std::snprintf(text, sizeof text, "0x%04X: a second row that does not override", row->Opcode);
                problems.emplace_back(text);
            } else if (before == 0 && row->Overrides) {
                std::snprintf(text, sizeof text, "0x%04X: overrides no earlier row", row->Opcode);
                problems.emplace_back(text);
            }
            ++before;
        }
        return problems;
    }

private:
    std::vector<const Row*> Tables_;  // every row, in table order
    std::unordered_map<uint16_t, const Row*> Rows_;
};

}  // namespace emu
