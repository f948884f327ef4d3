// Tests of the input host. The program's own source is compiled in here
// (without its main), so the device logic, the Steam Deck raw path and the
// protocol pieces are driven directly; the link as a whole is tested by
// playing the game's side against the built program.

// The program's entry is only reached through the built executable.
#define ZUV_INPUT_HOST_NO_MAIN
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "input_host/sdl3_input_host.cpp"
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cctype>
#include <deque>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kTokenHex = "00112233445566778899aabbccddeeff";
constexpr Token kTokenBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The token may only travel on the socket.
void ExpectNoToken(const std::string& err) {
    EXPECT_EQ(err.find(kTokenHex), std::string::npos) << err;
    EXPECT_EQ(err.find(Upper(kTokenHex)), std::string::npos) << err;
    EXPECT_EQ(err.find(std::string(reinterpret_cast<const char*>(kTokenBytes.data()) + 1, 15)), std::string::npos);
}

// ---------------------------------------------------------------------------
// Command line

Token HexBytes(const std::string& hex) {
    Token bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

std::optional<HostOptions> Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "ZUV-Q-InputHost");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(words.size()), argv.data());
}

TEST(ParseOptions, FollowsTheCommandLineRules) {
    const std::string other = "ffeeddccbbaa99887766554433221100";
    struct Case {
        std::vector<std::string> words;
        bool valid;
        std::uint16_t port = 0;
        std::string token = {};  // hex of the expected token bytes, when checked
        bool selfTest = false;
        std::string mappings = {};
    };
    const Case cases[] = {
        {{"--port", "80", "--token", kTokenHex}, true, 80, kTokenHex},        // the game's normal call
        {{"--token", kTokenHex, "--port", "65535"}, true, 65535, kTokenHex},  // any order, top port
        {{"--port", "0", "--token", kTokenHex}, false},                       // port 0 is refused
        {{"--port", "65536", "--token", kTokenHex}, false},                   // above 16 bits
        {{"--port", "-80", "--token", kTokenHex}, false},                     // negative
        {{"--port", "", "--token", kTokenHex}, false},                        // no digits at all
        {{"--port", "99999999999999999999", "--token", kTokenHex}, false},    // overflow of strtol
        {{"--port", "80x", "--token", kTokenHex}, true, 80, kTokenHex},       // reading stops at the letter
        {{"--port", " +81", "--token", kTokenHex}, true, 81, kTokenHex},      // blanks and a sign as strtol reads them
        {{"--token", kTokenHex, "--port"}, false},                            // value option as the last word
        {{"--port", "80", "--token"}, false},                                 // likewise for the token
        {{"--self-test", "--mappings"}, false},                               // likewise in self-test mode
        {{"--port", "80", "--token", std::string(kTokenHex).substr(1)}, false},  // 31 characters
        {{"--port", "80", "--token", std::string(kTokenHex) + "0"}, false},      // 33 characters
        {{"--port", "80", "--token", "00112233445566778899aabbccddeezz"}, false},  // not hex
        {{"--port", "80", "--token", "0011223344556677889-aabbccddeeff"}, false},  // a piece not consumed whole
        {{"--port", "80", "--token", Upper(kTokenHex)}, true, 80, kTokenHex},      // upper-case hex is the same token
        {{"--port", "80", "--token", kTokenHex, "--token", other}, true, 80, other},   // the later token wins
        {{"--port", "80", "--token", kTokenHex, "--token", "zz"}, false},              // a bad later token spoils it
        {{"--port", "80", "--port", "81", "--token", kTokenHex}, true, 81, kTokenHex},  // the later port wins
        {{"--port", "80"}, false},                                                      // no token
        {{"--token", kTokenHex}, false},                                                // no port
        {{"--self-test"}, true, 0, {}, true},                                           // self-test needs nothing else
        {{"--self-test", "--port", "80"}, true, 80, {}, true},                          // and wins over a port
        {{"--mappings", "pads.txt", "--self-test"}, true, 0, {}, true, "pads.txt"},     // mappings are kept
        {{"--port", "80", "--token", kTokenHex, "--verbose"}, false},                   // unknown word
        {{"--self-test", "-self-test"}, false},                                         // words compare exactly
        {{}, false},                                                                    // nothing at all
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) line += word + " ";
        SCOPED_TRACE(line);
        const std::optional<HostOptions> options = Parse(c.words);
        ASSERT_EQ(options.has_value(), c.valid);
        if (!options) continue;
        EXPECT_EQ(options->port, c.port);
        EXPECT_EQ(options->selfTest, c.selfTest);
        EXPECT_EQ(options->mappings, std::filesystem::path(c.mappings));
        if (!c.token.empty()) {
            ASSERT_TRUE(options->tokenValid);
            EXPECT_EQ(options->token, HexBytes(c.token));
        }
    }
}

// ---------------------------------------------------------------------------
// Persistent keys

TEST(PersistentKey, HashesTheIdentityWithItsOwnStartValue) {
    // Reference values computed independently of this code.
    EXPECT_EQ(KeyFromIdentity(""), "sdl3-14650fb0739d0383");
    EXPECT_EQ(KeyFromIdentity("serial:ABC123:1118:654:1"), "sdl3-956d2252469c1d18");
}

TEST(PersistentKey, PrefersSerialThenPathThenGuid) {
    SDL_GUID guid{};
    for (int i = 0; i < 16; ++i) guid.data[i] = static_cast<Uint8>(0xA0 + i);
    const std::string guidText = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    struct Case {
        const char* serial;
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"ABC", "/dev/hidraw3", "serial:ABC:10462:4613:256"},   // a serial wins over a path
        {"", "/dev/hidraw3", "path:/dev/hidraw3:10462:4613:256"},  // an empty serial counts as none
        {nullptr, "/dev/hidraw3", "path:/dev/hidraw3:10462:4613:256"},
        {nullptr, nullptr, "guid:" + guidText + ":10462:4613:256"},  // neither: the GUID
        {"", "", "guid:" + guidText + ":10462:4613:256"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IdentityText(c.serial, c.path, guid, 0x28DE, 0x1205, 0x100), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Steam Deck reports

std::array<std::uint8_t, 64> DeckReport(std::uint32_t sequence, std::int16_t gx = 0, std::int16_t gy = 0,
                                        std::int16_t gz = 0, std::int16_t accelZ = 0) {
    std::array<std::uint8_t, 64> report{};
    PutU16(report.data(), 1);
    report[2] = 0x09;
    report[3] = 0x40;
    PutU32(report.data() + 4, sequence);
    PutU16(report.data() + 28, static_cast<std::uint16_t>(accelZ));
    PutU16(report.data() + 30, static_cast<std::uint16_t>(gx));
    PutU16(report.data() + 32, static_cast<std::uint16_t>(gy));
    PutU16(report.data() + 34, static_cast<std::uint16_t>(gz));
    return report;
}

TEST(DecodeSteamDeckGyro, DecodesTheSelfTestReport) {
    const auto report = DeckReport(123, 16384, -8192, 4096, 16384);
    SteamDeckGyroSample sample;
    ASSERT_TRUE(DecodeSteamDeckGyro(report.data(), report.size(), sample));
    // x from gx, y from gz, z from -gy, at exactly the single-precision scale.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sample.x), 0x418BA058u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sample.y), 0x408BA058u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sample.z), 0x410BA058u);
    EXPECT_EQ(sample.sequence, 123u);
    EXPECT_EQ(sample.timestampUs, 492'000u);
    EXPECT_TRUE(sample.nonzero);
    EXPECT_TRUE(SelfTestDecoder());
}

TEST(DecodeSteamDeckGyro, RefusesMalformedReportsAndFindsZeroOnes) {
    struct Case {
        std::size_t length;
        std::size_t patchAt;  // 64 = no patch
        std::uint8_t patch;
        bool decodes;
        bool nonzero;
    };
    const Case cases[] = {
        {63, 64, 0, false, false},     // one byte short
        {64, 3, 0x41, false, false},   // another report id
        {64, 2, 0x08, false, false},   // another report type
        {64, 1, 0x01, false, false},   // u16 at 0 is 0x0101, not 1
        {64, 0, 0x02, false, false},   // u16 at 0 is 2
        {64, 64, 0, true, false},      // all sensor words zero: IMU is off
        {64, 24, 0x01, true, true},    // the accelerometer alone makes it non-zero
        {64, 35, 0x80, true, true},    // so does a gyroscope word
        {64, 22, 0x01, true, false},   // bytes before the sensor words do not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " patch at " << c.patchAt);
        auto report = DeckReport(9);
        if (c.patchAt < 64) report[c.patchAt] = c.patch;
        SteamDeckGyroSample sample;
        ASSERT_EQ(DecodeSteamDeckGyro(report.data(), c.length, sample), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(sample.nonzero, c.nonzero);
        }
    }
}

TEST(DecodeSteamDeckGyro, ExtremeValuesNeitherOverflowNorWrap) {
    const auto report = DeckReport(0xFFFFFFFF, 0, -32768, 0);
    SteamDeckGyroSample sample;
    ASSERT_TRUE(DecodeSteamDeckGyro(report.data(), report.size(), sample));
    EXPECT_EQ(sample.timestampUs, 0xFFFFFFFFull * 4000);
    EXPECT_FLOAT_EQ(sample.z, 32768.0f * kDeckGyroScale);
}

// ---------------------------------------------------------------------------
// Steam Deck raw path, against a stand-in for the HID calls and the clock

struct FakeHid {
    struct Entry {
        std::string path;
        int interfaceNumber;
        bool opens = true;
        bool nonblocking = true;
    };
    std::vector<Entry> entries;
    std::vector<SDL_hid_device_info> infos;
    std::deque<std::vector<std::uint8_t>> reads;  // an empty report stands for a read error
    std::int64_t now = 5 * kSecondNs;
    int enumerations = 0;
    int openHandles = 0;
    int featureResult = 65;
    std::vector<std::vector<std::uint8_t>> featureReports;
    std::vector<std::string> opened;

    void Queue(const std::array<std::uint8_t, 64>& report, std::size_t length = 64) {
        reads.emplace_back(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(length));
    }
};
FakeHid* fake = nullptr;
char fakeHandle;

const HidApi kFakeHid = {
    [](unsigned short vendor, unsigned short product) -> SDL_hid_device_info* {
        ++fake->enumerations;
        EXPECT_EQ(vendor, 0x28DE);
        EXPECT_EQ(product, 0x1205);
        fake->infos.assign(fake->entries.size(), SDL_hid_device_info{});
        for (std::size_t i = 0; i < fake->entries.size(); ++i) {
            fake->infos[i].path = fake->entries[i].path.data();
            fake->infos[i].interface_number = fake->entries[i].interfaceNumber;
            fake->infos[i].next = i + 1 < fake->infos.size() ? &fake->infos[i + 1] : nullptr;
        }
        if (fake->infos.empty()) SDL_SetError("no matching HID device");
        return fake->infos.empty() ? nullptr : fake->infos.data();
    },
    [](SDL_hid_device_info*) {},
    [](const char* path) -> SDL_hid_device* {
        for (const FakeHid::Entry& entry : fake->entries) {
            if (entry.path == path && entry.opens) {
                ++fake->openHandles;
                fake->opened.push_back(path);
                return reinterpret_cast<SDL_hid_device*>(&fakeHandle);
            }
        }
        SDL_SetError("cannot open");
        return nullptr;
    },
    [](SDL_hid_device*, int nonblock) {
        EXPECT_EQ(nonblock, 1);
        for (const FakeHid::Entry& entry : fake->entries) {
            if (entry.path == fake->opened.back()) return entry.nonblocking ? 0 : -1;
        }
        return -1;
    },
    [](SDL_hid_device*, unsigned char* data, std::size_t length) {
        EXPECT_EQ(length, 64u);
        if (fake->reads.empty()) return 0;
        const std::vector<std::uint8_t> report = fake->reads.front();
        fake->reads.pop_front();
        if (report.empty()) {
            SDL_SetError("device disconnected");
            return -1;
        }
        std::memcpy(data, report.data(), std::min(length, report.size()));
        return static_cast<int>(report.size());
    },
    [](SDL_hid_device*, const unsigned char* data, std::size_t length) {
        fake->featureReports.emplace_back(data, data + length);
        return fake->featureResult;
    },
    [](SDL_hid_device*) {
        --fake->openHandles;
        return 0;
    },
    [] { return fake->now; },
};

HostDevice Pad(std::uint16_t vendor, std::uint16_t product, std::string name, bool nativeGyro = false) {
    HostDevice device;
    device.vendor = vendor;
    device.product = product;
    device.name = std::move(name);
    device.nativeGyro = nativeGyro;
    device.gyroEnabled = nativeGyro;
    return device;
}

class RawGyro : public testing::Test {
protected:
    RawGyro() {
        fake = &hid;
        hid.entries.push_back({"/dev/hidraw-imu", 2});
        devices.push_back(Pad(0x28DE, 0x1205, "Steam Deck"));
    }
    ~RawGyro() override {
        raw.Close();
        EXPECT_EQ(hid.openHandles, 0);  // every handle opened was closed
        fake = nullptr;
    }

    // One poll's worth of the raw path, as the loop runs it.
    std::string Poll() {
        testing::internal::CaptureStderr();
        ResetRawGyroValues(devices);
        ServiceSteamDeckGyro(raw, devices);
        return testing::internal::GetCapturedStderr();
    }
    void QueueZeroReports(int count) {
        for (int i = 0; i < count; ++i) hid.Queue(DeckReport(nextSequence++));
    }

    FakeHid hid;
    SteamDeckRawGyro raw{kFakeHid};
    std::vector<HostDevice> devices;
    std::uint32_t nextSequence = 1;
};

TEST_F(RawGyro, AllZeroReportsAskForTheImuOnceEveryTwoSeconds) {
    QueueZeroReports(31);
    EXPECT_EQ(Poll(), "[input][sdl3][deck-gyro] opened physical Steam Deck gyro fallback at /dev/hidraw-imu\n");
    EXPECT_TRUE(hid.featureReports.empty());  // 31 zero reports are not yet "more than 31"

    QueueZeroReports(1);
    EXPECT_EQ(Poll(), "[input][sdl3][deck-gyro] raw IMU was disabled; enable request sent\n");
    ASSERT_EQ(hid.featureReports.size(), 1u);
    std::vector<std::uint8_t> enable(65, 0);
    enable[1] = 0x87, enable[2] = 0x03, enable[3] = 0x30, enable[4] = 0x18;
    EXPECT_EQ(hid.featureReports[0], enable);

    hid.now += 2 * kSecondNs - 1;
    QueueZeroReports(64);
    EXPECT_EQ(Poll(), "");
    QueueZeroReports(64);
    EXPECT_EQ(Poll(), "");
    EXPECT_EQ(hid.featureReports.size(), 1u);  // still zero, but within 2 s of the request

    hid.now += 1;
    hid.featureResult = -1;
    QueueZeroReports(1);
    EXPECT_EQ(Poll(), "[input][sdl3][deck-gyro] raw IMU was disabled; enable request failed\n");
    EXPECT_EQ(hid.featureReports.size(), 2u);
    EXPECT_FALSE(devices[0].gyroValid);  // zero reports are never a sample
}

TEST_F(RawGyro, ANonZeroReportRestartsTheZeroCount) {
    QueueZeroReports(31);
    hid.Queue(DeckReport(nextSequence++, 0, 0, 0, 100));
    QueueZeroReports(31);
    Poll();
    EXPECT_TRUE(hid.featureReports.empty());  // 62 zero reports, but never 32 in a row
    QueueZeroReports(1);
    Poll();
    EXPECT_EQ(hid.featureReports.size(), 1u);
}

TEST_F(RawGyro, RepeatedSequenceNumbersAreIgnored) {
    for (int i = 0; i < 40; ++i) hid.Queue(DeckReport(7));
    Poll();
    EXPECT_TRUE(hid.featureReports.empty());  // one zero report, counted once

    hid.Queue(DeckReport(8, 100, 0, 0));
    hid.Queue(DeckReport(8, 200, 0, 0));  // same sequence: ignored
    auto wrong = DeckReport(9, 300, 0, 0);
    wrong[3] = 0x41;
    hid.Queue(wrong);  // does not decode, and does not take the sequence
    hid.Queue(DeckReport(9, 400, 0, 0), 63);
    Poll();
    EXPECT_FLOAT_EQ(devices[0].gyro[0], 100 * kDeckGyroScale);
    hid.Queue(DeckReport(9, 500, 0, 0));
    Poll();
    EXPECT_FLOAT_EQ(devices[0].gyro[0], 500 * kDeckGyroScale);
}

TEST_F(RawGyro, TheLastSampleFeedsTheTargetEveryPollUntilThePathCloses) {
    devices.insert(devices.begin(), Pad(0x045E, 0x028E, "Other pad"));
    hid.Queue(DeckReport(10, 16384, -8192, 4096));
    Poll();
    HostDevice& deck = devices[1];
    EXPECT_TRUE(deck.deckRawThisFrame);
    EXPECT_TRUE(deck.gyroEnabled);
    EXPECT_TRUE(deck.gyroValid);
    EXPECT_EQ(deck.gyroRateHz, 250.0f);
    EXPECT_FLOAT_EQ(deck.gyro[0], 16384 * kDeckGyroScale);
    EXPECT_FLOAT_EQ(deck.gyro[1], 4096 * kDeckGyroScale);
    EXPECT_FLOAT_EQ(deck.gyro[2], 8192 * kDeckGyroScale);
    EXPECT_EQ(deck.gyroTimestampUs, 40'000u);
    EXPECT_FALSE(devices[0].gyroValid);

    StateMessage state{};
    BuildState(state, kTokenBytes, devices);
    EXPECT_STREQ(reinterpret_cast<const char*>(state.data() + kSlotsOffset + kSlotSize + 244),
                 "SDL3 native mapping + direct Steam Deck gyro");
    EXPECT_STREQ(reinterpret_cast<const char*>(state.data() + kSlotsOffset + 244), "SDL3 native mapping");

    Poll();  // nothing new: the old sample with its old timestamp
    EXPECT_TRUE(deck.deckRawThisFrame);
    EXPECT_EQ(deck.gyroTimestampUs, 40'000u);

    hid.reads.push_back({});  // a read error closes the path
    EXPECT_EQ(Poll(), "[input][sdl3][deck-gyro] HID read failed: device disconnected\n");
    EXPECT_EQ(raw.handle, nullptr);
    EXPECT_FALSE(deck.deckRawThisFrame);
    EXPECT_FALSE(deck.gyroEnabled);
    EXPECT_FALSE(deck.gyroValid);
    EXPECT_EQ(deck.gyroRateHz, 0.0f);
    EXPECT_EQ(deck.gyroTimestampUs, 0u);
    EXPECT_EQ(deck.gyro, (std::array<float, 3>{}));
    BuildState(state, kTokenBytes, devices);
    EXPECT_STREQ(reinterpret_cast<const char*>(state.data() + kSlotsOffset + kSlotSize + 244), "SDL3 native mapping");

    EXPECT_EQ(Poll(), "");  // the reopen waits for the open timer
    EXPECT_EQ(hid.enumerations, 1);
    hid.now += kSecondNs;
    hid.Queue(DeckReport(11, 1, 0, 0));
    Poll();
    EXPECT_EQ(hid.enumerations, 2);
    EXPECT_TRUE(deck.gyroValid);
}

TEST_F(RawGyro, OpensOncePerSecondAndReportsUnavailabilityOnce) {
    hid.entries = {{"/dev/hidraw-keyboard", 0}, {"/dev/hidraw-imu", 2, false}};  // wrong interface; fails to open
    EXPECT_EQ(Poll(), "[input][sdl3][deck-gyro] physical Steam Deck HID interface 2 is unavailable: cannot open\n");
    EXPECT_EQ(hid.enumerations, 1);
    hid.now += kSecondNs - 1;
    EXPECT_EQ(Poll(), "");
    EXPECT_EQ(hid.enumerations, 1);
    hid.now += 1;
    EXPECT_EQ(Poll(), "");  // tried again, but reported only once
    EXPECT_EQ(hid.enumerations, 2);
    EXPECT_TRUE(hid.opened.empty());

    // A handle that refuses non-blocking mode is closed and the next entry tried.
    hid.entries = {{"/dev/hidraw-a", 2, true, false}, {"/dev/hidraw-b", 2}};
    hid.now += kSecondNs;
    EXPECT_EQ(Poll(), "[input][sdl3][deck-gyro] opened physical Steam Deck gyro fallback at /dev/hidraw-b\n");
    EXPECT_EQ(hid.opened, (std::vector<std::string>{"/dev/hidraw-a", "/dev/hidraw-b"}));
    EXPECT_EQ(hid.openHandles, 1);
    EXPECT_EQ(raw.path, "/dev/hidraw-b");

    // After a success the next failure is reported again.
    hid.reads.push_back({});
    Poll();
    hid.entries.clear();
    hid.now += kSecondNs;
    EXPECT_EQ(Poll(),
              "[input][sdl3][deck-gyro] physical Steam Deck HID interface 2 is unavailable: no matching HID device\n");
}

TEST_F(RawGyro, APadWithItsOwnGyroscopeNeverOpensTheHidPath) {
    devices[0].nativeGyro = true;
    devices[0].gyroEnabled = true;
    for (int i = 0; i < 3; ++i) {
        hid.now += kSecondNs;
        EXPECT_EQ(Poll(), "");
    }
    EXPECT_EQ(hid.enumerations, 0);
    EXPECT_TRUE(devices[0].gyroEnabled);  // the reset leaves a native gyroscope alone

    // An open path closes when its target goes away.
    devices[0].nativeGyro = false;
    hid.Queue(DeckReport(1, 5, 5, 5));
    Poll();
    EXPECT_EQ(hid.openHandles, 1);
    devices.clear();
    Poll();
    EXPECT_EQ(hid.openHandles, 0);
    EXPECT_TRUE(raw.path.empty());
    EXPECT_FALSE(raw.haveSample);
}

TEST(RawGyroTarget, PrefersTheDeckThenItsNameThenALonePad) {
    struct Identity {
        std::uint16_t vendor, product;
        const char* name;
    };
    struct Case {
        std::vector<Identity> pads;
        int target;  // index, or -1 for none
    };
    const Case cases[] = {
        {{{1, 2, "Steam Deck"}, {0x28DE, 0x11FF, "x"}}, 1},       // SDL's Deck identity beats a name
        {{{1, 2, "a"}, {0x28DE, 0x1205, "b"}}, 1},                // the other Deck product id
        {{{0x28DE, 0x1102, "a"}, {1, 2, "My STEAM DECK"}}, 1},    // another Valve pad is no Deck; any case
        {{{1, 2, "a"}, {3, 4, "Steam Virtual Gamepad 2"}}, 1},    // Steam Input's virtual pad
        {{{0x045E, 0x028E, "Xbox 360 Controller"}}, 0},           // a lone pad of any make
        {{{1, 2, "a"}, {3, 4, "steamdeck"}}, -1},                 // two ordinary pads: none
        {{}, -1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::vector<HostDevice> devices;
        for (const Identity& pad : cases[i].pads) devices.push_back(Pad(pad.vendor, pad.product, pad.name));
        HostDevice* target = FindRawGyroTarget(devices);
        EXPECT_EQ(target ? static_cast<int>(target - devices.data()) : -1, cases[i].target);
    }
}

// ---------------------------------------------------------------------------
// Devices, against SDL's own virtual gamepads

class SdlEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ConfigureSdlHints();
        ASSERT_TRUE(SDL_Init(kSdlSubsystems)) << SDL_GetError();
    }
    void TearDown() override { SDL_Quit(); }
};
[[maybe_unused]] testing::Environment* const sdlEnvironment = testing::AddGlobalTestEnvironment(new SdlEnvironment);

struct RumbleRecord {
    int calls = 0;
    Uint16 low = 0;
    Uint16 high = 0;
};

// A virtual gamepad that is attached while the object lives.
class VirtualPad {
public:
    struct Options {
        std::string name = "Test Pad";
        std::uint16_t vendor = 0x1234;
        std::uint16_t product = 0x5678;
        std::uint32_t buttons = 1u << SDL_GAMEPAD_BUTTON_SOUTH | 1u << SDL_GAMEPAD_BUTTON_EAST |
                                1u << SDL_GAMEPAD_BUTTON_START;
        bool gyro = false;
    };
    explicit VirtualPad(Options options) : options_(std::move(options)) {
        sensor_ = {SDL_SENSOR_GYRO, 200.0f};
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.vendor_id = options_.vendor;
        desc.product_id = options_.product;
        desc.naxes = kAxisCount;
        desc.nbuttons = 15;
        desc.button_mask = options_.buttons;
        desc.axis_mask = 0x3F;
        desc.name = options_.name.c_str();
        desc.nsensors = options_.gyro ? 1 : 0;
        desc.sensors = &sensor_;
        desc.userdata = &rumble;
        desc.Rumble = [](void* userdata, Uint16 low, Uint16 high) {
            auto* record = static_cast<RumbleRecord*>(userdata);
            ++record->calls;
            record->low = low;
            record->high = high;
            return true;
        };
        id_ = SDL_AttachVirtualJoystick(&desc);
        EXPECT_NE(id_, 0u) << SDL_GetError();
    }
    VirtualPad() : VirtualPad(Options{}) {}
    ~VirtualPad() { SDL_DetachVirtualJoystick(id_); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    SDL_JoystickID id() const { return id_; }
    RumbleRecord rumble;

private:
    Options options_;
    SDL_VirtualJoystickSensorDesc sensor_;
    SDL_JoystickID id_ = 0;
};

SDL_Joystick* JoystickOf(const HostDevice& device) { return SDL_GetGamepadJoystick(device.gamepad.get()); }

class Devices : public testing::Test {
protected:
    Devices() {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    }
    std::vector<HostDevice> devices;
    int nextId = 1;
};

TEST_F(Devices, HostIdsAreNeverReusedAndKeysSurviveAReplug) {
    std::string key;
    {
        VirtualPad pad({.name = "Probe Pad"});
        PumpDeviceEvents(devices, nextId);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].id, 1);
        EXPECT_EQ(devices[0].instanceId, pad.id());
        EXPECT_EQ(devices[0].name, "Probe Pad");
        EXPECT_EQ(devices[0].vendor, 0x1234);
        EXPECT_EQ(devices[0].product, 0x5678);
        EXPECT_TRUE(devices[0].gamepad);
        key = devices[0].persistentKey;
    }
    // A virtual pad has neither serial nor path, so it is keyed by its GUID,
    // which SDL derives from bus, vendor, product and name. Reference value
    // computed independently from "guid:ff008218341200007856000000007601:4660:22136:0".
    EXPECT_EQ(key, "sdl3-2ac00d39f21b7457");
    PumpDeviceEvents(devices, nextId);
    EXPECT_TRUE(devices.empty());

    VirtualPad again({.name = "Probe Pad"});
    VirtualPad other({.name = "Probe Pad", .product = 0x5679});
    PumpDeviceEvents(devices, nextId);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, 2);
    EXPECT_EQ(devices[0].persistentKey, key);
    EXPECT_EQ(devices[1].id, 3);
    EXPECT_NE(devices[1].persistentKey, key);
    EXPECT_EQ(nextId, 4);
}

TEST_F(Devices, AtMostEightAndTheNinthJoinsWhenOneLeaves) {
    std::vector<std::unique_ptr<VirtualPad>> pads;
    for (int i = 0; i < 9; ++i) pads.push_back(std::make_unique<VirtualPad>());
    PumpDeviceEvents(devices, nextId);
    ASSERT_EQ(devices.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(devices[i].instanceId, pads[i]->id());  // SDL's order
        EXPECT_EQ(devices[i].id, i + 1);
    }
    RefreshDevices(devices, nextId);
    EXPECT_EQ(devices.size(), 8u);  // the ninth waits for a free place
    EXPECT_EQ(nextId, 9);

    pads.erase(pads.begin() + 2);
    PumpDeviceEvents(devices, nextId);
    ASSERT_EQ(devices.size(), 8u);
    EXPECT_EQ(devices[2].id, 4);  // the others keep their order
    EXPECT_EQ(devices[7].instanceId, pads[7]->id());
    EXPECT_EQ(devices[7].id, 9);

    StateMessage state{};
    BuildState(state, kTokenBytes, devices);
    EXPECT_EQ(ReadU32(state.data() + kCountOffset), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<int>(ReadU32(state.data() + kSlotsOffset + i * kSlotSize)), devices[i].id);
    }
}

TEST_F(Devices, ButtonsComeFromTheBindings) {
    // Its own name, so its own GUID: SDL keeps the mapping it made for a GUID.
    VirtualPad pad({.name = "Three Button Pad",
                    .buttons = 1u << SDL_GAMEPAD_BUTTON_SOUTH | 1u << SDL_GAMEPAD_BUTTON_DPAD_LEFT |
                               1u << SDL_GAMEPAD_BUTTON_MISC1});
    PumpDeviceEvents(devices, nextId);
    ASSERT_EQ(devices.size(), 1u);
    std::array<bool, kButtonCount> expected{};
    expected[SDL_GAMEPAD_BUTTON_SOUTH] = true;
    expected[SDL_GAMEPAD_BUTTON_DPAD_LEFT] = true;
    expected[SDL_GAMEPAD_BUTTON_MISC1] = true;
    EXPECT_EQ(devices[0].buttonsAvailable, expected);
    EXPECT_TRUE(devices[0].rumble);
    EXPECT_FALSE(devices[0].nativeGyro);
    EXPECT_FALSE(devices[0].gyroEnabled);
}

TEST_F(Devices, GyroscopeEventsReachTheSlot) {
    VirtualPad pad({.name = std::string(120, 'n'), .gyro = true});
    VirtualPad plain;
    PumpDeviceEvents(devices, nextId);
    ASSERT_EQ(devices.size(), 2u);
    HostDevice& device = devices[0];
    EXPECT_TRUE(device.nativeGyro);
    EXPECT_TRUE(device.gyroEnabled);
    EXPECT_EQ(device.gyroRateHz, 200.0f);
    EXPECT_FALSE(device.gyroValid);

    const float rates[3] = {1.5f, -2.0f, 3.25f};
    ASSERT_TRUE(SDL_SendJoystickVirtualSensorData(JoystickOf(device), SDL_SENSOR_GYRO, 123'456'789, rates, 3));
    ASSERT_TRUE(SDL_SetJoystickVirtualButton(JoystickOf(device), 0, true));
    ASSERT_TRUE(SDL_SetJoystickVirtualAxis(JoystickOf(device), 0, -12345));
    PumpDeviceEvents(devices, nextId);
    EXPECT_TRUE(device.gyroValid);
    EXPECT_EQ(device.gyro, (std::array<float, 3>{1.5f, -2.0f, 3.25f}));
    EXPECT_EQ(device.gyroTimestampUs, 123'456u);
    EXPECT_FALSE(devices[1].gyroValid);  // the event is for its own pad only

    ResetRawGyroValues(devices);
    EXPECT_TRUE(device.gyroValid);  // a native sample is not the raw path's to clear

    StateMessage state{};
    BuildState(state, kTokenBytes, devices);
    const std::uint8_t* slot = state.data() + kSlotsOffset;
    EXPECT_EQ(ReadU32(slot), 1u);
    EXPECT_EQ(slot[4], 1);  // open
    EXPECT_EQ(slot[5], 1);  // present
    EXPECT_EQ(slot[6], 1);  // rumble
    EXPECT_EQ(slot[7], 1);  // gyro
    EXPECT_EQ(slot[8], 1);  // gyroValid
    EXPECT_EQ(slot[12 + SDL_GAMEPAD_BUTTON_SOUTH], 1);
    EXPECT_EQ(slot[12 + SDL_GAMEPAD_BUTTON_EAST], 0);
    EXPECT_EQ(slot[38 + SDL_GAMEPAD_BUTTON_EAST], 1);
    EXPECT_EQ(slot[38 + SDL_GAMEPAD_BUTTON_NORTH], 0);
    EXPECT_EQ(static_cast<std::int16_t>(ReadU16(slot + 64)), -12345);
    EXPECT_EQ(std::bit_cast<float>(ReadU32(slot + 76)), 1.5f);
    EXPECT_EQ(std::bit_cast<float>(ReadU32(slot + 80)), -2.0f);
    EXPECT_EQ(std::bit_cast<float>(ReadU32(slot + 84)), 3.25f);
    EXPECT_EQ(ReadU32(slot + 88), 123'456u);
    EXPECT_EQ(ReadU32(slot + 92), 0u);
    EXPECT_EQ(std::bit_cast<float>(ReadU32(slot + 96)), 200.0f);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot + 100)), std::string(95, 'n'));  // cut to 95 bytes
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot + 196)), device.persistentKey);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot + 244)), "SDL3 native mapping");
    for (std::size_t i = 2; i < kMaxDevices; ++i) {
        const std::uint8_t* unused = state.data() + kSlotsOffset + i * kSlotSize;
        EXPECT_EQ(ReadU32(unused), 0xFFFFFFFFu);
        EXPECT_TRUE(std::all_of(unused + 4, unused + kSlotSize, [](std::uint8_t b) { return b == 0; }));
    }
}

// ---------------------------------------------------------------------------
// Protocol pieces over a socket pair

class SocketPair {
public:
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    ~SocketPair() {
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    int host() const { return fds_[0]; }
    int game() const { return fds_[1]; }
    void CloseGame() {
        close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

std::array<std::uint8_t, kRumbleSize> Rumble(std::int32_t id, std::uint16_t low, std::uint16_t high) {
    std::array<std::uint8_t, kRumbleSize> message{};
    WriteHeader(message.data(), kTypeRumble, kRumbleSize, kTokenBytes);
    PutU32(message.data() + 28, static_cast<std::uint32_t>(id));
    PutU16(message.data() + 32, low);
    PutU16(message.data() + 34, high);
    PutU32(message.data() + 36, 100);
    return message;
}

TEST_F(Devices, RumbleHeaderIsCheckedWholeBeforeAnythingIsPlayed) {
    VirtualPad pad;
    PumpDeviceEvents(devices, nextId);
    ASSERT_EQ(devices.size(), 1u);
    struct Case {
        const char* what;
        std::size_t offset;  // byte to change in a valid Rumble for the pad
        std::uint8_t value;
        std::size_t sent;    // bytes that reach the host before the game hangs up
        bool accepted;
    };
    const Case cases[] = {
        {"valid", 0, 'Z', kRumbleSize, true},
        {"magic", 3, '4', kRumbleSize, false},
        {"version", 4, 2, kRumbleSize, false},
        {"first token byte", 12, 0x01, kRumbleSize, false},
        {"last token byte", 27, 0xfe, kRumbleSize, false},
        {"size below the header", 8, 27, kRumbleSize, false},
        {"type State", 6, kTypeState, kRumbleSize, false},
        {"type Hello", 6, kTypeHello, kRumbleSize, false},
        {"size 41", 8, 41, kRumbleSize, false},
        {"size 39", 8, 39, kRumbleSize, false},
        {"cut in the body", 0, 'Z', 30, false},
        {"cut in the header", 0, 'Z', 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair link;
        auto message = Rumble(devices[0].id, 0x1111, 0x2222);
        message[c.offset] = c.value;
        ASSERT_EQ(send(link.game(), message.data(), c.sent, 0), static_cast<ssize_t>(c.sent));
        link.CloseGame();
        pad.rumble = {};
        EXPECT_EQ(HandleRumble(link.host(), kTokenBytes, devices), c.accepted);
        EXPECT_EQ(pad.rumble.calls, c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_EQ(pad.rumble.low, 0x1111);
            EXPECT_EQ(pad.rumble.high, 0x2222);
        }
    }

    SocketPair link;
    const auto unknown = Rumble(devices[0].id + 1, 1, 1);
    ASSERT_EQ(send(link.game(), unknown.data(), unknown.size(), 0), static_cast<ssize_t>(unknown.size()));
    pad.rumble = {};
    EXPECT_TRUE(HandleRumble(link.host(), kTokenBytes, devices));  // an unknown id is no breach
    EXPECT_EQ(pad.rumble.calls, 0);
    EXPECT_FALSE(HasIncomingData(link.host()));  // exactly one message was consumed
}

std::optional<StateMessage> ReceiveState(int socket) {
    if (!HasIncomingData(socket)) return std::nullopt;
    StateMessage state{};
    if (!ReceiveAll(socket, state.data(), state.size())) return std::nullopt;
    return state;
}

TEST(StreamState, SendsChangesAtOnceAndOtherwiseAHeartbeatEvery100Ms) {
    SocketPair link;
    StreamState stream;
    PollStats stats;
    const std::vector<HostDevice> none;
    stream.lastChangeNs = MonotonicNs();
    BuildState(stream.current, kTokenBytes, none);

    // The first State goes out whatever the clock says.
    stream.lastSendNs = MonotonicNs();
    ASSERT_TRUE(SendStateIfDue(link.host(), stream, stats));
    auto state = ReceiveState(link.game());
    ASSERT_TRUE(state);
    EXPECT_EQ(ReadU32(state->data() + 32), 1u);

    // Unchanged: nothing until 100 ms have passed since the last send.
    BuildState(stream.current, kTokenBytes, none);
    stream.lastSendNs = MonotonicNs() - 95 * kMillisecondNs;
    ASSERT_TRUE(SendStateIfDue(link.host(), stream, stats));
    EXPECT_FALSE(ReceiveState(link.game()));
    stream.lastSendNs = MonotonicNs() - 100 * kMillisecondNs;
    const std::int64_t changeBefore = stream.lastChangeNs;
    ASSERT_TRUE(SendStateIfDue(link.host(), stream, stats));
    state = ReceiveState(link.game());
    ASSERT_TRUE(state);
    EXPECT_EQ(ReadU32(state->data() + 32), 2u);
    EXPECT_EQ(stream.lastChangeNs, changeBefore);  // a heartbeat is no change

    // Any slot byte, or the count, is a change and goes out at once.
    BuildState(stream.current, kTokenBytes, none);
    stream.current[kStateSize - 1] = 1;
    stream.lastSendNs = MonotonicNs();
    ASSERT_TRUE(SendStateIfDue(link.host(), stream, stats));
    state = ReceiveState(link.game());
    ASSERT_TRUE(state);
    EXPECT_EQ(ReadU32(state->data() + 32), 3u);
    EXPECT_GT(stream.lastChangeNs, changeBefore);
    BuildState(stream.current, kTokenBytes, none);
    stream.current[kStateSize - 1] = 1;
    PutU32(stream.current.data() + kCountOffset, 1);
    ASSERT_TRUE(SendStateIfDue(link.host(), stream, stats));
    EXPECT_TRUE(ReceiveState(link.game()));

    EXPECT_EQ(stats.packets, 4u);
    EXPECT_EQ(stats.changed, 3u);
    EXPECT_EQ(stats.heartbeats, 1u);

    link.CloseGame();
    BuildState(stream.current, kTokenBytes, none);
    EXPECT_FALSE(SendStateIfDue(link.host(), stream, stats));  // a failed send ends the stream
    EXPECT_EQ(stats.packets, 4u);
}

// ---------------------------------------------------------------------------
// The built program, with this test playing the game

class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // The connection, or -1 after the time-out.
    int Accept(int timeoutMs = 5000) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, timeoutMs) != 1) return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The program running with its standard error captured; killed if a test
// leaves it running.
class HostProcess {
public:
    // With occupyBelow, descriptors 3 .. occupyBelow - 1 are taken in the
    // program, as if its parent had leaked them.
    explicit HostProcess(const std::vector<std::string>& arguments, int occupyBelow = 0) {
        int pipeFds[2];
        EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        errFd_ = pipeFds[0];
        std::vector<std::string> words = {ZUV_INPUT_HOST_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        const int devNull = occupyBelow > 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        for (int fd = 3; fd < occupyBelow; ++fd) posix_spawn_file_actions_adddup2(&actions, devNull, fd);
        // The stop signals as a desktop session delivers them, whatever this
        // test inherited (a shell's background job ignores SIGINT).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &stopSignals);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (devNull >= 0) close(devNull);
    }
    ~HostProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(errFd_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The exit code, or -1 when it did not end within 10 s (it is then killed).
    int Wait() {
        const auto deadline = steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(milliseconds(5));
        }
        pid_ = -1;
        char buffer[4096];
        ssize_t n;
        while ((n = read(errFd_, buffer, sizeof buffer)) > 0) err_.append(buffer, static_cast<std::size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& err() const { return err_; }
    void Signal(int signal) const { EXPECT_EQ(kill(pid_, signal), 0); }

private:
    pid_t pid_ = -1;
    int errFd_ = -1;
    std::string err_;
};

// Reads exactly n bytes, waiting at most 5 s for each part; empty on EOF,
// error or time-out.
std::vector<std::uint8_t> ReadMessage(int socket, std::size_t n) {
    std::vector<std::uint8_t> message(n);
    std::size_t have = 0;
    while (have < n) {
        pollfd waiting{socket, POLLIN, 0};
        if (poll(&waiting, 1, 5000) != 1) return {};
        const ssize_t got = recv(socket, message.data() + have, n - have, 0);
        if (got <= 0) return {};
        have += static_cast<std::size_t>(got);
    }
    return message;
}

void ExpectHeader(const std::vector<std::uint8_t>& message, std::uint16_t type, std::uint32_t size) {
    ASSERT_EQ(message.size(), size);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "ZUV3");
    EXPECT_EQ(ReadU16(message.data() + 4), 1);
    EXPECT_EQ(ReadU16(message.data() + 6), type);
    EXPECT_EQ(ReadU32(message.data() + 8), size);
    EXPECT_TRUE(std::equal(kTokenBytes.begin(), kTokenBytes.end(), message.begin() + 12));
}

// A State of a host without gamepads, with the given sequence number.
void ExpectEmptyState(const std::vector<std::uint8_t>& state, std::uint64_t sequence) {
    ExpectHeader(state, kTypeState, kStateSize);
    if (state.size() != kStateSize) return;
    EXPECT_EQ(ReadU32(state.data() + 28), 0u);
    EXPECT_EQ(ReadU32(state.data() + 32) | std::uint64_t{ReadU32(state.data() + 36)} << 32, sequence);
    EXPECT_EQ(ReadU32(state.data() + 40), 0u);  // count
    EXPECT_EQ(ReadU32(state.data() + 44), 0u);
    for (std::size_t i = 0; i < kMaxDevices; ++i) {
        const std::uint8_t* slot = state.data() + kSlotsOffset + i * kSlotSize;
        EXPECT_EQ(ReadU32(slot), 0xFFFFFFFFu) << "slot " << i;
        EXPECT_TRUE(std::all_of(slot + 4, slot + kSlotSize, [](std::uint8_t b) { return b == 0; })) << "slot " << i;
    }
}

// A running host connected to this test, past its Hello.
struct Session {
    Listener listener;
    HostProcess host{{"--port", std::to_string(listener.port()), "--token", kTokenHex}};
    int socket = listener.Accept();
    std::uint64_t statesRead = 0;

    ~Session() {
        if (socket >= 0) close(socket);
    }
    std::vector<std::uint8_t> NextState() {
        std::vector<std::uint8_t> state = ReadMessage(socket, kStateSize);
        if (!state.empty()) ++statesRead;
        return state;
    }
    // Reads States until the host hangs up (for 10 s at most: a host that
    // never stops must fail the test, not hang it), then waits for its exit
    // code.
    int DrainAndWait() {
        const auto deadline = steady_clock::now() + std::chrono::seconds(10);
        while (steady_clock::now() < deadline && !NextState().empty()) {
        }
        return host.Wait();
    }
    void Send(const std::uint8_t* data, std::size_t size) {
        ASSERT_EQ(send(socket, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    }
};

const std::regex kStatsLine(R"(\[perf\]\[sdl3-host\] elapsed=\d+\.\d\ds packets=(\d+) changed=(\d+) )"
                            R"(heartbeats=(\d+) active-polls=(\d+) idle-polls=(\d+)\n)");

// Checks the closing statistics line against the States the game received.
void ExpectStatsLine(const std::string& err, std::uint64_t statesReceived) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(err, match, kStatsLine)) << err;
    EXPECT_EQ(std::stoull(match[1]), statesReceived);
    EXPECT_EQ(std::stoull(match[2]), 1u);  // nothing ever changes without pads
    EXPECT_EQ(std::stoull(match[3]), statesReceived - 1);
    EXPECT_GT(std::stoull(match[4]), 0u);
}

TEST(InputHostLink, HelloThenStatesWithHeartbeats) {
    Session session;
    ASSERT_GE(session.socket, 0);
    const std::vector<std::uint8_t> hello = ReadMessage(session.socket, kHelloSize);
    ExpectHeader(hello, kTypeHello, kHelloSize);
    ASSERT_EQ(hello.size(), kHelloSize);
    EXPECT_EQ(hello[28], 1);
    EXPECT_EQ(hello[29], SDL_MAJOR_VERSION);
    EXPECT_EQ(hello[30], SDL_MINOR_VERSION);
    EXPECT_EQ(hello[31], SDL_MICRO_VERSION);
    const std::string ready = "SDL3 native gamepad and sensor subsystems ready.";
    EXPECT_EQ(std::string(hello.begin() + 32, hello.begin() + 32 + static_cast<std::ptrdiff_t>(ready.size())), ready);
    EXPECT_TRUE(std::all_of(hello.begin() + 32 + static_cast<std::ptrdiff_t>(ready.size()), hello.end(),
                            [](std::uint8_t b) { return b == 0; }));

    std::vector<steady_clock::time_point> arrivals;
    for (std::uint64_t sequence = 1; sequence <= 6; ++sequence) {
        const std::vector<std::uint8_t> state = session.NextState();
        arrivals.push_back(steady_clock::now());
        ExpectEmptyState(state, sequence);
        if (HasFailure()) return;
    }
    // The host sends a heartbeat no sooner than 100 ms after the previous
    // State. Arrival times also carry the two processes' scheduling, so one
    // gap may look a little short; the typical (median) gap may not.
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(arrivals[i] - arrivals[i - 1]).count());
        EXPECT_GE(gaps.back(), 97'000) << "gap before State " << i + 1;
        EXPECT_LT(gaps.back(), 1'000'000) << "gap before State " << i + 1;
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 100'000);

    shutdown(session.socket, SHUT_WR);  // the game goes away: the loop ends normally
    EXPECT_EQ(session.DrainAndWait(), 0);
    ExpectStatsLine(session.host.err(), session.statesRead);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(session.host.err(), match, kStatsLine));
    EXPECT_GT(std::stoull(match[5]), 0u);  // idle after 250 ms without change
    ExpectNoToken(session.host.err());
}

TEST(InputHostLink, ARefusedRumbleEndsTheStreamWithStatistics) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"wrong token", 20, 0x42},
        {"type State", 6, kTypeState},
        {"size 41", 8, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session;
        ASSERT_GE(session.socket, 0);
        ASSERT_EQ(ReadMessage(session.socket, kHelloSize).size(), kHelloSize);
        ExpectEmptyState(session.NextState(), 1);
        auto rumble = Rumble(1, 1000, 1000);
        rumble[c.offset] = c.value;
        // Only the header: the host must refuse on it alone, and leaves no
        // unread bytes that would turn its close into a reset.
        session.Send(rumble.data(), kHeaderSize);
        EXPECT_EQ(session.DrainAndWait(), 0);
        ExpectStatsLine(session.host.err(), session.statesRead);
        ExpectNoToken(session.host.err());
    }
}

TEST(InputHostLink, ARumbleForAnUnknownDeviceChangesNothing) {
    Session session;
    ASSERT_GE(session.socket, 0);
    ASSERT_EQ(ReadMessage(session.socket, kHelloSize).size(), kHelloSize);
    ExpectEmptyState(session.NextState(), 1);
    const auto rumble = Rumble(1, 0xFFFF, 0xFFFF);
    session.Send(rumble.data(), rumble.size());
    ExpectEmptyState(session.NextState(), 2);
    ExpectEmptyState(session.NextState(), 3);
    shutdown(session.socket, SHUT_WR);
    EXPECT_EQ(session.DrainAndWait(), 0);
    ExpectStatsLine(session.host.err(), session.statesRead);
    ExpectNoToken(session.host.err());
}

// SIGTERM (log-out, service manager, kill) and SIGINT (Ctrl-C) stop a
// running host the way a lost game does: statistics, then exit 0.
TEST(InputHostLink, StopSignalsEndTheStreamWithStatistics) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        Session session;
        ASSERT_GE(session.socket, 0);
        // The Hello goes out after SDL has started, so its handlers are in place.
        ASSERT_EQ(ReadMessage(session.socket, kHelloSize).size(), kHelloSize);
        ExpectEmptyState(session.NextState(), 1);
        session.host.Signal(signal);
        EXPECT_EQ(session.DrainAndWait(), 0);
        ExpectStatsLine(session.host.err(), session.statesRead);
        ExpectNoToken(session.host.err());
    }
}

TEST(InputHostProgram, CommandLineSelfTestAndConnectFailure) {
    std::uint16_t closedPort = 0;
    {
        Listener unused;
        closedPort = unused.port();
    }
    const std::string usage =
        "Usage: ZUV-Q-InputHost --port PORT --token HEX [--mappings FILE]\n"
        "       ZUV-Q-InputHost --self-test [--mappings FILE]\n";
    const std::string selfTest = "SDL3 Steam Deck physical gyro interfaces=0\n"
                                 "SDL3 input self-test passed: version=" +
                                 std::to_string(SDL_MAJOR_VERSION) + "." + std::to_string(SDL_MINOR_VERSION) + "." +
                                 std::to_string(SDL_MICRO_VERSION) + " gamepads=0\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {{"--port", "0", "--token", kTokenHex}, 1, usage},             // invalid port
        {{"--port", "80", "--token", std::string(kTokenHex) + "f"}, 1, usage},  // invalid token, not echoed
        {{}, 1, usage},
        {{"--self-test"}, 0, selfTest},                                 // headless: no display needed
        {{"--port", "80", "--self-test", "--mappings", "/nonexistent/pads.txt"}, 0, selfTest},
        {{"--port", std::to_string(closedPort), "--token", kTokenHex}, 3, ""},  // nobody listens
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.arguments) line += word + " ";
        SCOPED_TRACE(line);
        HostProcess host(c.arguments);
        EXPECT_EQ(host.Wait(), c.exitCode);
        EXPECT_EQ(host.err(), c.err);
        ExpectNoToken(host.err());
    }
}

TEST(InputHostProgram, RefusesASocketThatSelectCannotWatch) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < FD_SETSIZE + 16) GTEST_SKIP() << "descriptors this high cannot occur here";
    Listener listener;
    HostProcess host({"--port", std::to_string(listener.port()), "--token", kTokenHex}, FD_SETSIZE);
    EXPECT_EQ(host.Wait(), 3);
    EXPECT_EQ(host.err(), "");
    EXPECT_EQ(listener.Accept(0), -1);  // it never connected
}

}  // namespace
