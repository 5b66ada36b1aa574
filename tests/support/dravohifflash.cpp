#include "support/dravohifflash.h"

std::vector<uint8_t>& DravoHifFlashTest::Progress() {
    static std::vector<uint8_t> values;
    return values;
}

void DravoHifFlashTest::OpenSarvo(const std::string& keys) {
    ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice, .Keys = keys}), KOP_SUCCESS);
    Progress().clear();
}
