// Replays the fuzz targets' empty input (libFuzzer's first), seeds and every kept crash input
// (tests/fuzz/regressions/TARGET/) through the targets' functions: each must run to its end with every check of the
// target holding and, under the sanitizers, without leaking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(TARN_SANITIZED)
#include <sanitizer/lsan_interface.h>
#endif

#include "fuzz/fuzz.h"

// Turns a table of target functions and the files on disk into one parameterised test per input,
// so that a failure names the target and the file. The list of inputs is built from the table when
// the tests are registered; each test then loads its bytes, calls the target and reads the failure
// text the checks left behind. A separate test compares the table with the target sources on disk.
// A new target therefore needs a declaration, a table row, a source file of the same name and at
// least one seed.
int FuzzTarget_wemparse(const uint8_t* data, size_t size);
int FuzzTarget_tarn_cmdline(const uint8_t* data, size_t size);
int FuzzTarget_machine_parse(const uint8_t* data, size_t size);
int FuzzTarget_machine_devices(const uint8_t* data, size_t size);
int FuzzTarget_emu_store(const uint8_t* data, size_t size);
int FuzzTarget_halv_device(const uint8_t* data, size_t size);
int FuzzTarget_brak_device(const uint8_t* data, size_t size);
int FuzzTarget_vrex_frame(const uint8_t* data, size_t size);
int FuzzTarget_vrex_ptp(const uint8_t* data, size_t size);
int FuzzTarget_brak_frame(const uint8_t* data, size_t size);
int FuzzTarget_pkg_image(const uint8_t* data, size_t size);
int FuzzTarget_lldp_mib(const uint8_t* data, size_t size);
int FuzzTarget_pkg_info(const uint8_t* data, size_t size);
int FuzzTarget_dox_ucode(const uint8_t* data, size_t size);
int FuzzTarget_halv_gps(const uint8_t* data, size_t size);
int FuzzTarget_halv_validate(const uint8_t* data, size_t size);
int FuzzTarget_brak_profile(const uint8_t* data, size_t size);
int FuzzTarget_brak_autoload(const uint8_t* data, size_t size);
int FuzzTarget_brak_iwqueues(const uint8_t* data, size_t size);
int FuzzTarget_brakiw_cq_poll(const uint8_t* data, size_t size);
int FuzzTarget_brakiw_fpm_buffers(const uint8_t* data, size_t size);
int FuzzTarget_brakiw_hmc_ranges(const uint8_t* data, size_t size);
int FuzzTarget_brakiw_vchnl(const uint8_t* data, size_t size);
int FuzzTarget_dravo_nvm(const uint8_t* data, size_t size);
int FuzzTarget_dravo_phy_script(const uint8_t* data, size_t size);
int FuzzTarget_dravo_sarvo_checksum(const uint8_t* data, size_t size);
int FuzzTarget_dravo_pba(const uint8_t* data, size_t size);
int FuzzTarget_dravo_bypass_log(const uint8_t* data, size_t size);
int FuzzTarget_dravo_sfp(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ruvik_caps(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ruvik_tlv(const uint8_t* data, size_t size);
int FuzzTarget_dravo_rev0_rings(const uint8_t* data, size_t size);
int FuzzTarget_dravo_nerit_eeprom(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ruvik_fwlog(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ruvik_fwlog_report(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ruvik_link(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ruvik_layout(const uint8_t* data, size_t size);
int FuzzTarget_dravo_rx_writeback(const uint8_t* data, size_t size);
int FuzzTarget_dravo_steer_frame(const uint8_t* data, size_t size);
int FuzzTarget_dravo_tx_offload(const uint8_t* data, size_t size);
int FuzzTarget_dravo_mng_crc(const uint8_t* data, size_t size);
int FuzzTarget_dravo_cable(const uint8_t* data, size_t size);
int FuzzTarget_dravo_combo_module(const uint8_t* data, size_t size);
int FuzzTarget_dravo_mbx(const uint8_t* data, size_t size);
int FuzzTarget_dravo_vfmbx(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ofl_checks(const uint8_t* data, size_t size);
int FuzzTarget_sorn_vpd(const uint8_t* data, size_t size);
int FuzzTarget_sorn_tlv(const uint8_t* data, size_t size);
int FuzzTarget_sorn_pfvf(const uint8_t* data, size_t size);
int FuzzTarget_sorn_image(const uint8_t* data, size_t size);
int FuzzTarget_korr_rx(const uint8_t* data, size_t size);
int FuzzTarget_vesk_rx_writeback(const uint8_t* data, size_t size);
int FuzzTarget_pell_queue(const uint8_t* data, size_t size);
int FuzzTarget_dravo_feature_config(const uint8_t* data, size_t size);
int FuzzTarget_dravo_ruvik_validate(const uint8_t* data, size_t size);
int FuzzTarget_tamb_extcnf(const uint8_t* data, size_t size);
int FuzzTarget_tamb_flash_ctl(const uint8_t* data, size_t size);
int FuzzTarget_tamb_flash_modules(const uint8_t* data, size_t size);
int FuzzTarget_tamb_image(const uint8_t* data, size_t size);
int FuzzTarget_tamb_invm(const uint8_t* data, size_t size);
int FuzzTarget_tamb_nvm(const uint8_t* data, size_t size);
int FuzzTarget_tamb_rx_checksum(const uint8_t* data, size_t size);
int FuzzTarget_tamb_sunta(const uint8_t* data, size_t size);
int FuzzTarget_tamb_txrx(const uint8_t* data, size_t size);
int FuzzTarget_tamb_vf_replies(const uint8_t* data, size_t size);
int FuzzTarget_ieee_sq(const uint8_t* data, size_t size);
int FuzzTarget_halvx_events(const uint8_t* data, size_t size);
int FuzzTarget_tamb_tdr(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// Name serves three purposes: it is the directory name under seeds and regressions, the start of
// the test name, and the stem of the target's source file. Changing it in one place alone breaks
// the comparison at the end.
struct Target {
    const char* Name;
    int (*Run)(const uint8_t* data, size_t size);
};

// The order decides only the order of the tests, since the completeness check sorts its own copy
// of the names.
constexpr Target kTargets[] = {
    {"wemparse", FuzzTarget_wemparse},
    {"tarn_cmdline", FuzzTarget_tarn_cmdline},
    {"machine_parse", FuzzTarget_machine_parse},
    {"machine_devices", FuzzTarget_machine_devices},
    {"emu_store", FuzzTarget_emu_store},
    {"halv_device", FuzzTarget_halv_device},
    {"brak_device", FuzzTarget_brak_device},
    {"vrex_frame", FuzzTarget_vrex_frame},
    {"vrex_ptp", FuzzTarget_vrex_ptp},
    {"brak_frame", FuzzTarget_brak_frame},
    {"pkg_image", FuzzTarget_pkg_image},
    {"lldp_mib", FuzzTarget_lldp_mib},
    {"pkg_info", FuzzTarget_pkg_info},
    {"dox_ucode", FuzzTarget_dox_ucode},
    {"halv_gps", FuzzTarget_halv_gps},
    {"halv_validate", FuzzTarget_halv_validate},
    {"brak_profile", FuzzTarget_brak_profile},
    {"brak_autoload", FuzzTarget_brak_autoload},
    {"brak_iwqueues", FuzzTarget_brak_iwqueues},
    {"brakiw_cq_poll", FuzzTarget_brakiw_cq_poll},
    {"brakiw_fpm_buffers", FuzzTarget_brakiw_fpm_buffers},
    {"brakiw_hmc_ranges", FuzzTarget_brakiw_hmc_ranges},
    {"brakiw_vchnl", FuzzTarget_brakiw_vchnl},
    {"dravo_nvm", FuzzTarget_dravo_nvm},
    {"dravo_phy_script", FuzzTarget_dravo_phy_script},
    {"dravo_sarvo_checksum", FuzzTarget_dravo_sarvo_checksum},
    {"dravo_pba", FuzzTarget_dravo_pba},
    {"dravo_bypass_log", FuzzTarget_dravo_bypass_log},
    {"dravo_sfp", FuzzTarget_dravo_sfp},
    {"dravo_ruvik_caps", FuzzTarget_dravo_ruvik_caps},
    {"dravo_ruvik_tlv", FuzzTarget_dravo_ruvik_tlv},
    {"dravo_rev0_rings", FuzzTarget_dravo_rev0_rings},
    {"dravo_nerit_eeprom", FuzzTarget_dravo_nerit_eeprom},
    {"dravo_ruvik_fwlog", FuzzTarget_dravo_ruvik_fwlog},
    {"dravo_ruvik_fwlog_report", FuzzTarget_dravo_ruvik_fwlog_report},
    {"dravo_ruvik_link", FuzzTarget_dravo_ruvik_link},
    {"dravo_ruvik_layout", FuzzTarget_dravo_ruvik_layout},
    {"dravo_rx_writeback", FuzzTarget_dravo_rx_writeback},
    {"dravo_steer_frame", FuzzTarget_dravo_steer_frame},
    {"dravo_tx_offload", FuzzTarget_dravo_tx_offload},
    {"dravo_mng_crc", FuzzTarget_dravo_mng_crc},
    {"dravo_cable", FuzzTarget_dravo_cable},
    {"dravo_mbx", FuzzTarget_dravo_mbx},
    {"dravo_vfmbx", FuzzTarget_dravo_vfmbx},
    {"dravo_ofl_checks", FuzzTarget_dravo_ofl_checks},
    {"sorn_vpd", FuzzTarget_sorn_vpd},
    {"sorn_tlv", FuzzTarget_sorn_tlv},
    {"sorn_pfvf", FuzzTarget_sorn_pfvf},
    {"sorn_image", FuzzTarget_sorn_image},
    {"korr_rx", FuzzTarget_korr_rx},
    {"vesk_rx_writeback", FuzzTarget_vesk_rx_writeback},
    {"pell_queue", FuzzTarget_pell_queue},
    {"dravo_combo_module", FuzzTarget_dravo_combo_module},
    {"dravo_feature_config", FuzzTarget_dravo_feature_config},
    {"dravo_ruvik_validate", FuzzTarget_dravo_ruvik_validate},
    {"tamb_extcnf", FuzzTarget_tamb_extcnf},
    {"tamb_flash_ctl", FuzzTarget_tamb_flash_ctl},
    {"tamb_flash_modules", FuzzTarget_tamb_flash_modules},
    {"tamb_image", FuzzTarget_tamb_image},
    {"tamb_invm", FuzzTarget_tamb_invm},
    {"tamb_nvm", FuzzTarget_tamb_nvm},
    {"tamb_rx_checksum", FuzzTarget_tamb_rx_checksum},
    {"tamb_sunta", FuzzTarget_tamb_sunta},
    {"tamb_txrx", FuzzTarget_tamb_txrx},
    {"tamb_vf_replies", FuzzTarget_tamb_vf_replies},
    {"ieee_sq", FuzzTarget_ieee_sq},
    {"halvx_events", FuzzTarget_halvx_events},
    {"tamb_tdr", FuzzTarget_tamb_tdr},
};

// One test's parameter. It holds the path and not the bytes, so a file is read only when its test
// runs.
struct Input {
    // Points into kTargets, which lives as long as the program, so copies of an Input stay valid.
    const Target* Of;
    fs::path File;     // empty for the empty input
    std::string Kind;  // "empty", "seed" or "regression"
};

// Lists, for each target, the empty input first, then its seeds and then its regressions. A target
// without files still gets one test.
std::vector<Input> Inputs() {
    std::vector<Input> inputs;
    for (const Target& target : kTargets) {
        inputs.push_back({&target, {}, "empty"});
        for (const char* kind : {"seed", "regression"}) {
            // The plural is the directory name: kind "seed" and target "vrex_ptp" give
            // seeds/vrex_ptp under TARN_FUZZ_DIR.
            fs::path dir = fs::path(TARN_FUZZ_DIR) / (std::string(kind) + "s") / target.Name;
            std::vector<fs::path> files;
            std::error_code ec;
            // With the error code, a directory that does not exist gives an empty loop instead of
            // an exception, so a target with no kept crash inputs needs no regressions directory.
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            // Directory order is unspecified; sorting keeps the order of the tests the same from
            // one machine to the next.
            std::sort(files.begin(), files.end());
            for (const auto& file : files) inputs.push_back({&target, file, kind});
        }
    }
    return inputs;
}

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique. A
// seed "a-b.bin" of vrex_ptp becomes "vrex_ptp_seed_a_b_bin", and the empty input, having no file
// name, becomes "vrex_ptp_empty_". Two files of the same target and kind must therefore differ in
// more than their punctuation.
std::string TestName(const testing::TestParamInfo<Input>& info) {
    std::string name =
        std::string(info.param.Of->Name) + "_" + info.param.Kind + "_" + info.param.File.filename().string();
    for (char& character : name) {
        // The cast matters for file names with bytes above 127: where char is signed they would be
        // negative, which std::isalnum does not allow.
        if (!std::isalnum(static_cast<unsigned char>(character))) character = '_';
    }
    return name;
}

class FuzzReplay : public testing::TestWithParam<Input> {};

// Loads the input, runs the target once and judges it by the failure text, not by the return
// value, which is ignored. A crash inside the target ends the whole test program.
TEST_P(FuzzReplay, RunsToItsEndWithEveryCheckHolding) {
    std::vector<uint8_t> bytes;
    // An empty path leaves the vector empty, which is the empty input; a file of zero length ends
    // up the same way.
    if (!GetParam().File.empty()) {
        std::ifstream in(GetParam().File, std::ios::binary);
        // Stops the test here, as an unreadable file would otherwise be replayed as the empty
        // input and pass unnoticed.
        ASSERT_TRUE(in) << GetParam().File;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The failure text is shared by all the tests in the process, so text left by an earlier input
    // would be blamed on this one.
    fuzz::Failure().clear();
    // Keeps what the target prints out of the test log. GoogleTest allows one capture at a time,
    // so nothing between here and the matching call below may return early.
    testing::internal::CaptureStdout();
    // As libFuzzer, a valid pointer also for no bytes.
    const uint8_t none = 0;
    GetParam().Of->Run(bytes.empty() ? &none : bytes.data(), bytes.size());
    // Ends the capture and drops the text. It comes before the expectations so that their messages
    // reach the real output.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fuzz::Failure(), "") << GetParam().File;
#if defined(TARN_SANITIZED)
    // Checks after each input and not only at exit, so that a leak is tied to the file that caused
    // it. The recoverable form reports and returns non-zero without ending the process, so the
    // remaining inputs still run. Leaked memory stays leaked, so later tests can fail as well; the
    // first failure names the input to look at.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << GetParam().File << " leaks (report above)";
#endif
}

// The directories are read when the tests are registered, so a new seed or crash file is picked up
// without a change to this code.
INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, testing::ValuesIn(Inputs()), TestName);

// A target file that the list above misses would have its crash inputs never replayed.
TEST(FuzzTargets, EveryTargetFileIsReplayedAndHasSeeds) {
    std::vector<std::string> files;
    // Looks at the top directory only, so the seed and regression files below it are not taken for
    // targets, and the extension leaves out shared headers. The stem of vrex_ptp.cpp gives
    // "vrex_ptp", the name its table row must have.
    for (const auto& entry : fs::directory_iterator(TARN_FUZZ_DIR)) {
        if (entry.path().extension() == ".cpp") files.push_back(entry.path().stem().string());
    }
    std::vector<std::string> listed;
    for (const Target& target : kTargets) {
        listed.push_back(target.Name);
        // A missing seed directory fails the test too, since is_empty throws for a path that does
        // not exist. Regressions are not asked for, as a target may never have crashed.
        EXPECT_FALSE(fs::is_empty(fs::path(TARN_FUZZ_DIR) / "seeds" / target.Name)) << target.Name;
    }
    // Both sides are sorted because neither the directory nor the table is in alphabetical order;
    // in the table, for instance, dravo_combo_module follows pell_queue.
    std::sort(files.begin(), files.end());
    std::sort(listed.begin(), listed.end());
    // Works in both directions: a source file without a row fails, and so does a row without a
    // source file or one entered twice.
    EXPECT_EQ(files, listed);
}

}  // namespace
