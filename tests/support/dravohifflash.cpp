#include "support/dravohifflash.h"

std::vector<uint8_t>& DravoHifFlashTest::Progress() {
    static std::vector<uint8_t> values;
    return values;
}

void DravoHifFlashTest::OpenSarvo(const std::string& keys) {
    // BAR 0 covers the flash behind the register window, where the flash map looks first.
    ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice, .Keys = keys, .Bar0Bytes = 0x400000}), KOP_SUCCESS);
    Progress().clear();
}
