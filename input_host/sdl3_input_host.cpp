// ZUV-Q-InputHost: streams up to 8 SDL3 gamepads to the game over one loopback
// TCP connection and plays the rumble requests the game sends back.
//
// What it guarantees:
// - Every message carries the per-run token of the command line; a message
//   from the game whose magic, version, token, type or size is not exactly a
//   Rumble ends the stream, nothing is skipped. The token is never written to
//   standard error.
// - Host ids start at 1 and are never reused within a run; a controller's
//   persistent key depends only on what SDL reports about it, so it stays the
//   same across replugs and runs.
// - A Steam Deck whose gyroscope SDL does not expose still gets one, read from
//   its own HID interface and re-enabled when the reports stay at zero.
// - Nothing here throws: failures are bool or optional results and exit codes.
//
// The program is this one file. Tests include it with ZUV_INPUT_HOST_NO_MAIN
// defined, so they drive these very functions instead of a copy.

#include <SDL3/SDL.h>
#include <SDL3/SDL_hidapi.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Command line

using Token = std::array<std::uint8_t, 16>;

// The defaults double as "not given" marks: port 0 and tokenValid false tell ParseOptions that
// streaming mode is incomplete. An empty mappings path means no extra mapping file.
struct HostOptions {
    std::uint16_t port = 0;
    Token token{};
    std::filesystem::path mappings;
    bool tokenValid = false;
    bool selfTest = false;
};

constexpr const char* kUsage =
    "Usage: ZUV-Q-InputHost --port PORT --token HEX [--mappings FILE]\n"
    "       ZUV-Q-InputHost --self-test [--mappings FILE]\n";

// Text without a leading number makes strtol return 0, and an overflowing one is clamped to the
// limits of long, so both fall to the range check. The check has to come before the narrowing
// cast, where 65536 would wrap to 0.
std::optional<std::uint16_t> ParsePort(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<Token> ParseToken(const char* text) {
    // The length is settled first, so the loop can index two characters per byte, up to text[31],
    // without running past the end.
    if (std::strlen(text) != 32) return std::nullopt;
    Token token{};
    for (std::size_t i = 0; i < token.size(); ++i) {
        // strtoul needs a terminated string; handing it the whole text would swallow all the
        // remaining digits as one number. "7f" becomes the byte 127.
        const char piece[3] = {text[2 * i], text[2 * i + 1], '\0'};
        char* end = nullptr;
        const unsigned long value = std::strtoul(piece, &end, 16);
        // A bad digit stops strtoul early: for "1g" end is piece + 1, not piece + 2, and the token
        // is refused as a whole.
        if (end != piece + 2 || value > 255) return std::nullopt;
        token[i] = static_cast<std::uint8_t>(value);
    }
    return token;
}

// Walks the words left to right; a repeated option overwrites the earlier value. An unknown word,
// a missing value or a value that does not parse yields nullopt, which Run answers with the usage
// text.
std::optional<HostOptions> ParseOptions(int argc, char** argv) {
    HostOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--self-test") {
            options.selfTest = true;
            continue;
        }
        if (word != "--port" && word != "--token" && word != "--mappings") return std::nullopt;
        if (i + 1 >= argc) return std::nullopt;
        // The next word is taken as the value whatever it looks like, and the loop index moves
        // past it. In "--port --token" the port text is "--token", which ParsePort refuses.
        const char* value = argv[++i];
        if (word == "--port") {
            const auto port = ParsePort(value);
            if (!port) return std::nullopt;
            options.port = *port;
        } else if (word == "--token") {
            const auto token = ParseToken(value);
            if (!token) return std::nullopt;
            options.token = *token;
            options.tokenValid = true;
        } else {
            options.mappings = value;
        }
    }
    // The self-test opens no connection and so needs neither port nor token; streaming needs both.
    if (options.selfTest || (options.port != 0 && options.tokenValid)) return options;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// SDL start-up and the clock

constexpr SDL_InitFlags kSdlSubsystems = SDL_INIT_HAPTIC | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR;
// Haptic 0x1000, gamepad 0x2000 and sensor 0x8000 add up to 0xB000; the build stops if the set of
// subsystems changes.
static_assert(kSdlSubsystems == 0xB000);

// Must run before SDL_Init, because the joystick drivers read their hints as they start. The
// program opens no window and so never has input focus; without the background hint SDL would hold
// back gamepad events.
void ConfigureSdlHints() {
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_STEAMDECK", "1");
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
}

// Called after SDL_Init in both modes. The result is not checked: a file that cannot be read
// leaves SDL with the mappings it already has, and the program goes on.
void AddMappings(const HostOptions& options) {
    if (!options.mappings.empty()) SDL_AddGamepadMappingsFromFile(options.mappings.c_str());
}

// The steady clock does not jump when the system time is set, so intervals stay right. Only
// differences between two readings mean anything.
std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kMillisecondNs = 1'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;

// ---------------------------------------------------------------------------
// Gamepad devices

constexpr int kMaxDevices = 8;
// The count fixes the slot layout: one byte per button at 12 to 37 for the pressed state and at 38
// to 63 for availability, directly followed by the axes at 64.
constexpr int kButtonCount = 26;
// Six axes of two bytes fill slot bytes 64 to 75, right up to the gyroscope values at 76.
constexpr int kAxisCount = 6;
constexpr std::uint16_t kValveVendor = 0x28DE;
constexpr std::uint16_t kSteamDeckProduct = 0x1205;
constexpr std::uint16_t kSteamDeckAltProduct = 0x11FF;

// Lets the handle close the pad when its HostDevice is erased or destroyed. That has to happen
// before SDL_Quit.
struct GamepadCloser {
    void operator()(SDL_Gamepad* gamepad) const { SDL_CloseGamepad(gamepad); }
};
using GamepadHandle = std::unique_ptr<SDL_Gamepad, GamepadCloser>;

// One open pad and everything its State slot is built from. It can be moved but not copied, since
// it owns the SDL handle. The gyroscope fields have two possible writers: ApplySensorEvent when
// nativeGyro is set, otherwise ServiceSteamDeckGyro for the one pad it picks.
struct HostDevice {
    // SDL's own id, used to match events and the list of present pads. It is not sent; the game
    // sees the id below and names it in its rumble requests.
    SDL_JoystickID instanceId = 0;
    int id = 0;
    GamepadHandle gamepad;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string persistentKey;
    std::string name;
    bool rumble = false;
    bool gyroEnabled = false;
    // Set once in OpenDevice when SDL delivers the gyroscope itself. It keeps the raw Steam Deck
    // path away from this pad.
    bool nativeGyro = false;
    // Marks gyroscope values written by the raw path in this turn of the poll loop.
    // ResetRawGyroValues clears it at the start of the next turn, and the slot's mapping text
    // depends on it.
    bool deckRawThisFrame = false;
    float gyroRateHz = 0;
    std::array<bool, kButtonCount> buttonsAvailable{};
    std::array<float, 3> gyro{};
    std::uint64_t gyroTimestampUs = 0;
    bool gyroValid = false;
};

// FNV-1a 64 over the identity text, from this program's own start value (not
// the published offset basis); changing it would change every stored key.
std::string KeyFromIdentity(std::string_view identity) {
    std::uint64_t hash = 0x14650FB0739D0383ULL;
    for (const char c : identity) {
        // Without the unsigned cast a byte from 0x80 up could be sign-extended and flip the upper
        // bits of the hash as well.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ULL;
    }
    // Sixteen digits and the terminating zero. Leading zeros are printed, so a key has a fixed
    // length of 21 characters with its prefix and fits the 48-byte field of the slot.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("sdl3-") + hex;
}

// The most specific identity SDL offers wins: a serial number follows the
// controller between ports, a device path at least stays put between runs.
std::string IdentityText(const char* serial, const char* path, SDL_GUID guid, std::uint16_t vendor,
                         std::uint16_t product, std::uint16_t version) {
    // Appended piece by piece: GCC 12 at -O3 reports a C string joined to a
    // temporary string as an overlapping copy.
    std::string text;
    // SDL may hand back null or an empty string here; both count as "no serial", and the same goes
    // for the path.
    if (serial && *serial) {
        text.append("serial:").append(serial);
    } else if (path && *path) {
        text.append("path:").append(path);
    } else {
        char guidText[64] = {};
        SDL_GUIDToString(guid, guidText, sizeof guidText);
        text.append("guid:").append(guidText);
    }
    // Appended in decimal to whichever identity was chosen: serial "A1" with vendor 0x28DE,
    // product 0x1205 and version 0 gives "serial:A1:10462:4613:0". Any change to this text changes
    // the stored keys.
    for (const std::uint16_t field : {vendor, product, version}) text.append(":").append(std::to_string(field));
    return text;
}

std::string PersistentKey(SDL_Gamepad* gamepad) {
    return KeyFromIdentity(IdentityText(SDL_GetGamepadSerial(gamepad), SDL_GetGamepadPath(gamepad),
                                        SDL_GetGamepadGUIDForID(SDL_GetGamepadID(gamepad)),
                                        SDL_GetGamepadVendor(gamepad), SDL_GetGamepadProduct(gamepad),
                                        SDL_GetGamepadProductVersion(gamepad)));
}

// Marks the buttons the pad's mapping can produce. If the bindings name no button at all, or
// cannot be read, SDL is asked about each button instead.
void ReadAvailableButtons(HostDevice& device) {
    SDL_Gamepad* gamepad = device.gamepad.get();
    int count = 0;
    if (SDL_GamepadBinding** bindings = SDL_GetGamepadBindings(gamepad, &count)) {
        for (int i = 0; i < count; ++i) {
            const SDL_GamepadBinding* binding = bindings[i];
            // The output is a union, so its type is checked before the button is read. The range
            // check keeps an invalid button, or one beyond the 26 on the wire, from indexing
            // outside the array.
            if (binding->output_type == SDL_GAMEPAD_BINDTYPE_BUTTON && binding->output.button >= 0 &&
                binding->output.button < kButtonCount) {
                device.buttonsAvailable[binding->output.button] = true;
            }
        }
        // The list is one allocation: freeing the array also frees the bindings it points to, so
        // they must not be used after this.
        SDL_free(bindings);
    }
    if (std::find(device.buttonsAvailable.begin(), device.buttonsAvailable.end(), true) !=
        device.buttonsAvailable.end()) {
        return;
    }
    for (int i = 0; i < kButtonCount; ++i) {
        device.buttonsAvailable[i] = SDL_GamepadHasButton(gamepad, static_cast<SDL_GamepadButton>(i));
    }
}

// Takes over the open handle and reads once what does not change while the pad is open. The caller
// must pass a non-null handle and an id not yet used in this run.
HostDevice OpenDevice(SDL_JoystickID instanceId, GamepadHandle gamepad, int id) {
    HostDevice device;
    device.instanceId = instanceId;
    device.id = id;
    device.gamepad = std::move(gamepad);
    SDL_Gamepad* pad = device.gamepad.get();
    device.vendor = SDL_GetGamepadVendor(pad);
    device.product = SDL_GetGamepadProduct(pad);
    const char* name = SDL_GetGamepadName(pad);
    device.name = name && *name ? name : "SDL3 gamepad";
    device.persistentKey = PersistentKey(pad);
    device.rumble = SDL_GetBooleanProperty(SDL_GetGamepadProperties(pad), SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, false);
    // SDL leaves sensors off until they are enabled, and no sensor events would arrive. If there
    // is no gyroscope or enabling fails, nativeGyro stays false and the raw path may serve this
    // pad.
    if (SDL_GamepadHasSensor(pad, SDL_SENSOR_GYRO) && SDL_SetGamepadSensorEnabled(pad, SDL_SENSOR_GYRO, true)) {
        device.nativeGyro = true;
        device.gyroEnabled = true;
        device.gyroRateHz = SDL_GetGamepadSensorDataRate(pad, SDL_SENSOR_GYRO);
    }
    ReadAvailableButtons(device);
    return device;
}

// Brings the list in line with SDL's present gamepads. Pads that stay keep their entry, host id
// and gyroscope values; a replugged pad comes back under a new instance id and so gets a new host
// id.
void RefreshDevices(std::vector<HostDevice>& devices, int& nextId) {
    int count = 0;
    std::vector<SDL_JoystickID> present;
    // When SDL returns no list, present stays empty and the step below closes every device.
    if (SDL_JoystickID* ids = SDL_GetGamepads(&count)) {
        present.assign(ids, ids + count);
        SDL_free(ids);
    }
    const auto isPresent = [&](SDL_JoystickID id) {
        return std::find(present.begin(), present.end(), id) != present.end();
    };
    // Removing before adding frees places under the limit, and erasing an entry closes its pad
    // through the handle.
    std::erase_if(devices, [&](const HostDevice& device) { return !isPresent(device.instanceId); });

    for (const SDL_JoystickID id : present) {
        // Pads beyond the eighth stay unopened. When one leaves, the removal event triggers
        // another refresh, which can then take a waiting pad.
        if (devices.size() >= kMaxDevices) break;
        const bool known = std::any_of(devices.begin(), devices.end(),
                                       [&](const HostDevice& device) { return device.instanceId == id; });
        if (known) continue;
        GamepadHandle gamepad(SDL_OpenGamepad(id));
        if (!gamepad) continue;
        // The id is drawn only after the pad has opened, so a failed open uses none up.
        devices.push_back(OpenDevice(id, std::move(gamepad), nextId++));
    }
}

// The pointer goes into the vector and holds only until the list is next changed.
HostDevice* FindDevice(std::vector<HostDevice>& devices, SDL_JoystickID instanceId) {
    for (HostDevice& device : devices) {
        if (device.instanceId == instanceId) return &device;
    }
    return nullptr;
}

// Keeps only the newest reading of each pad; several events in one drain overwrite each other.
// Events for a pad that is not in the list are dropped.
void ApplySensorEvent(std::vector<HostDevice>& devices, const SDL_GamepadSensorEvent& event) {
    if (event.sensor != SDL_SENSOR_GYRO) return;
    HostDevice* device = FindDevice(devices, event.which);
    if (!device) return;
    device->gyroValid = true;
    device->gyro = {event.data[0], event.data[1], event.data[2]};
    // SDL stamps in nanoseconds and the wire carries microseconds: 5,000,000 becomes 5,000.
    device->gyroTimestampUs = event.sensor_timestamp / 1000;
}

// Drains every pending SDL event; the device list follows SDL's gamepads
// once per drain, however many of them came or went. Returns false once SDL
// has been asked to quit: its handlers turn SIGTERM and SIGINT into that
// event, so the host is stopped the way a lost game is, and closes down.
bool PumpDeviceEvents(std::vector<HostDevice>& devices, int& nextId) {
    bool refresh = false;
    bool quit = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_EVENT_GAMEPAD_ADDED:
        case SDL_EVENT_GAMEPAD_REMOVED:
        case SDL_EVENT_GAMEPAD_REMAPPED:
            refresh = true;
            break;
        case SDL_EVENT_GAMEPAD_SENSOR_UPDATE:
            ApplySensorEvent(devices, event.gsensor);
            break;
        case SDL_EVENT_QUIT:
            quit = true;
            break;
        default:
            break;
        }
    }
    // Quitting comes before the refresh, so no pad is opened just to be closed again.
    if (quit) return false;
    if (refresh) RefreshDevices(devices, nextId);
    return true;
}

// ---------------------------------------------------------------------------
// Steam Deck raw gyroscope

struct SteamDeckGyroSample {
    float x = 0;
    float y = 0;
    float z = 0;
    // Derived from the sequence number, not read from a clock; see DecodeSteamDeckGyro.
    std::uint64_t timestampUs = 0;
    std::uint32_t sequence = 0;
    // True when any of the six words at offsets 24 to 34 is non-zero, not only the three used for
    // the gyroscope. A Deck lying still can therefore still count as awake.
    bool nonzero = false;
};

// The HID calls and the clock of the raw path, replaceable so the timers and
// the report handling can be driven without a Deck.
struct HidApi {
    SDL_hid_device_info* (*enumerate)(unsigned short vendor, unsigned short product);
    void (*freeEnumeration)(SDL_hid_device_info* devices);
    SDL_hid_device* (*openPath)(const char* path);
    int (*setNonblocking)(SDL_hid_device* device, int nonblock);
    // Readers rely on three outcomes: a positive length for a report, 0 when nothing is waiting on
    // a non-blocking handle, and a negative value on failure.
    int (*read)(SDL_hid_device* device, unsigned char* data, std::size_t length);
    int (*sendFeatureReport)(SDL_hid_device* device, const unsigned char* data, std::size_t length);
    int (*close)(SDL_hid_device* device);
    // Drives both the open and the enable timer, so a replacement clock controls them together.
    std::int64_t (*nowNs)();
};

// The entries are matched to the fields by position, so the order here must follow the struct.
constexpr HidApi kSdlHid = {SDL_hid_enumerate,       SDL_hid_free_enumeration, SDL_hid_open_path,
                            SDL_hid_set_nonblocking, SDL_hid_read,             SDL_hid_send_feature_report,
                            SDL_hid_close,           MonotonicNs};

// State of the raw HID path between polls. It owns the handle and closes it on destruction;
// copying is deleted because two owners would close the same handle twice.
struct SteamDeckRawGyro {
    SDL_hid_device* handle = nullptr;
    std::string path;
    SteamDeckGyroSample lastSample;
    // Close leaves both timers alone. After a failed read the next open therefore still waits
    // until a second has passed since the last attempt, so a failing device is not reopened on
    // every poll.
    std::int64_t nextOpenNs = 0;
    std::int64_t nextEnableNs = 0;
    std::uint32_t lastSequence = 0;
    std::uint32_t zeroCount = 0;
    bool haveSample = false;
    // Needed because 0 is a possible sequence number: without it a first report numbered 0 would
    // look like a repeat of the initial lastSequence.
    bool haveSequence = false;
    bool unavailableLogged = false;
    // Only the address is kept, so a table handed to the constructor has to outlive this object.
    const HidApi* hid = &kSdlHid;

    SteamDeckRawGyro() = default;
    explicit SteamDeckRawGyro(const HidApi& api) : hid(&api) {}
    SteamDeckRawGyro(const SteamDeckRawGyro&) = delete;
    SteamDeckRawGyro& operator=(const SteamDeckRawGyro&) = delete;
    ~SteamDeckRawGyro() { Close(); }

    // May be called again on a closed object, as ServiceSteamDeckGyro does on each poll without a
    // target. lastSample keeps its old contents, but with haveSample cleared nothing reads it.
    void Close() {
        if (handle) hid->close(handle);
        handle = nullptr;
        path.clear();
        haveSample = false;
        haveSequence = false;
        zeroCount = 0;
    }
};

constexpr std::size_t kDeckReportSize = 64;
constexpr int kDeckImuInterface = 2;
constexpr std::int64_t kDeckOpenIntervalNs = kSecondNs;
constexpr std::int64_t kDeckEnableIntervalNs = 2 * kSecondNs;
// Caps the reads in one poll, so a steady flow of reports cannot keep the loop from sending State
// messages.
constexpr int kDeckReadsPerPoll = 64;
// The 32nd zero report in a row is the first to pass this limit. At 4 ms per report that is 128 ms
// without a reading.
constexpr std::uint32_t kDeckZeroReportLimit = 31;
// Matches the 4000 microseconds per sequence step used in the decoder: 1,000,000 / 4000 = 250.
constexpr float kDeckGyroRateHz = 250;
// Raw gyroscope counts to rad/s.
constexpr float kDeckGyroScale = std::bit_cast<float>(0x3A8BA058u);
// The first byte is the HID report number, here 0, followed by 64 bytes of payload. Everything
// after the listed bytes is zero-filled.
constexpr std::array<unsigned char, 65> kDeckImuEnableReport = {0x00, 0x87, 0x03, 0x30, 0x18};

// Puts little-endian bytes together one at a time, so neither the alignment of p nor the machine's
// byte order matters: 0x34 0x12 reads as 0x1234.
std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The cast wraps modulo 65536, so 0xE000 becomes -8192.
std::int16_t ReadI16(const std::uint8_t* p) { return static_cast<std::int16_t>(ReadU16(p)); }
std::uint32_t ReadU32(const std::uint8_t* p) {
    // Each byte is widened before it is shifted; p[3] << 24 on a plain int could run into the sign
    // bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Accepts just one kind of report and leaves sample untouched when it returns false. The length is
// tested first, since every read after it relies on the 64 bytes being there.
bool DecodeSteamDeckGyro(const std::uint8_t* report, std::size_t length, SteamDeckGyroSample& sample) {
    if (length != kDeckReportSize || ReadU16(report) != 1 || report[2] != 0x09 || report[3] != 0x40) return false;
    const float gx = ReadI16(report + 30);
    const float gy = ReadI16(report + 32);
    const float gz = ReadI16(report + 34);
    // The axes are rearranged as well as scaled: y comes from the third word and z from the second
    // with its sign turned. Raw (16384, -8192, 4096) becomes about (17.45, 4.36, 8.73) rad/s.
    sample.x = gx * kDeckGyroScale;
    sample.y = gz * kDeckGyroScale;
    sample.z = -gy * kDeckGyroScale;
    sample.sequence = ReadU32(report + 4);
    // Sequence 123 gives 492,000 microseconds. The product is formed in 64 bits; in 32 bits it
    // would wrap after about 71 minutes of reports.
    sample.timestampUs = static_cast<std::uint64_t>(sample.sequence) * 4000;
    sample.nonzero = false;
    for (std::size_t offset = 24; offset <= 34; offset += 2) {
        if (ReadI16(report + offset) != 0) sample.nonzero = true;
    }
    return true;
}

bool IsSteamDeck(const HostDevice& device) {
    return device.vendor == kValveVendor &&
           (device.product == kSteamDeckAltProduct || device.product == kSteamDeckProduct);
}

bool HasSteamDeckName(const HostDevice& device) {
    std::string lower = device.name;
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // name bytes; hence the detour through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("steam deck") != std::string::npos || lower.find("steam virtual gamepad") != std::string::npos;
}

// The device the raw gyroscope feeds: a pad SDL knows as a Deck, then one
// named like the Deck's controls, then a lone pad of any make (Steam Input
// may present the Deck under a neutral identity).
HostDevice* FindRawGyroTarget(std::vector<HostDevice>& devices) {
    // Each rule gets its own pass over the list, so a weaker match early on cannot beat a stronger
    // one further back.
    for (HostDevice& device : devices) {
        if (IsSteamDeck(device)) return &device;
    }
    for (HostDevice& device : devices) {
        if (HasSteamDeckName(device)) return &device;
    }
    // With two or more unknown pads there is no telling which one the motion belongs to, so none
    // is chosen.
    if (devices.size() == 1) return &devices.front();
    return nullptr;
}

// Undoes what the raw path wrote in the previous turn. It must run before ServiceSteamDeckGyro: if
// the target has changed or the raw path has closed, the old pad then stops reporting a gyroscope
// instead of repeating its last values.
void ResetRawGyroValues(std::vector<HostDevice>& devices) {
    for (HostDevice& device : devices) {
        if (!device.deckRawThisFrame) continue;
        device.deckRawThisFrame = false;
        if (device.nativeGyro) continue;
        device.gyroEnabled = false;
        device.gyroRateHz = 0;
        device.gyroValid = false;
        device.gyro = {};
        device.gyroTimestampUs = 0;
    }
}

// Tries the matching HID entries until one opens in non-blocking mode. Returns false both when
// nothing opened and when the last attempt is less than a second old.
bool OpenSteamDeckGyro(SteamDeckRawGyro& raw) {
    const std::int64_t now = raw.hid->nowNs();
    if (now < raw.nextOpenNs) return false;
    // Set before the attempt, so a failed one counts towards the interval too.
    raw.nextOpenNs = now + kDeckOpenIntervalNs;
    SDL_hid_device_info* list = raw.hid->enumerate(kValveVendor, kSteamDeckProduct);
    for (const SDL_hid_device_info* entry = list; entry && !raw.handle; entry = entry->next) {
        if (entry->interface_number != kDeckImuInterface || !entry->path) continue;
        SDL_hid_device* handle = raw.hid->openPath(entry->path);
        if (!handle) continue;
        // A blocking handle would stall the whole poll loop in read as soon as no report was
        // waiting, so such a handle is given up.
        if (raw.hid->setNonblocking(handle, 1) != 0) {
            raw.hid->close(handle);
            continue;
        }
        raw.handle = handle;
        // Copied into the string, because the entry's text goes away with the enumeration freed
        // below.
        raw.path = entry->path;
    }
    raw.hid->freeEnumeration(list);
    if (raw.handle) {
        // Arms the message again, so each outage is logged once rather than once a second.
        raw.unavailableLogged = false;
        std::fprintf(stderr, "[input][sdl3][deck-gyro] opened physical Steam Deck gyro fallback at %s\n",
                     raw.path.c_str());
        return true;
    }
    if (!raw.unavailableLogged) {
        std::fprintf(stderr, "[input][sdl3][deck-gyro] physical Steam Deck HID interface 2 is unavailable: %s\n",
                     SDL_GetError());
        raw.unavailableLogged = true;
    }
    return false;
}

// Without a non-zero report for a while the IMU was switched off (the Deck
// does so when Steam lets go of it); asking again at most every 2 s keeps a
// sleeping IMU from being flooded with requests.
void CountZeroReport(SteamDeckRawGyro& raw) {
    ++raw.zeroCount;
    if (raw.zeroCount <= kDeckZeroReportLimit) return;
    const std::int64_t now = raw.hid->nowNs();
    // Returning here leaves zeroCount above the limit, so the first zero report after the timer
    // runs out sends the request straight away.
    if (now < raw.nextEnableNs) return;
    raw.nextEnableNs = now + kDeckEnableIntervalNs;
    const int sent = raw.hid->sendFeatureReport(raw.handle, kDeckImuEnableReport.data(), kDeckImuEnableReport.size());
    std::fprintf(stderr, "[input][sdl3][deck-gyro] raw IMU was disabled; enable request %s\n",
                 sent == static_cast<int>(kDeckImuEnableReport.size()) ? "sent" : "failed");
    // Cleared whether or not the request went out; the next one needs another 32 zero reports as
    // well as the 2 s.
    raw.zeroCount = 0;
}

// Returns false when a read failed and the path was closed.
bool ReadSteamDeckReports(SteamDeckRawGyro& raw) {
    std::array<std::uint8_t, kDeckReportSize> report{};
    for (int i = 0; i < kDeckReadsPerPoll; ++i) {
        const int length = raw.hid->read(raw.handle, report.data(), report.size());
        // Nothing is waiting any more, which is the normal way out of the loop.
        if (length == 0) break;
        if (length < 0) {
            std::fprintf(stderr, "[input][sdl3][deck-gyro] HID read failed: %s\n", SDL_GetError());
            // Closing also clears haveSample, so the last reading is not published any longer.
            // Later polls try to reopen the path, limited by nextOpenNs.
            raw.Close();
            return false;
        }
        SteamDeckGyroSample sample;
        // Reports of another kind or length are passed over and do not touch the zero count.
        if (!DecodeSteamDeckGyro(report.data(), static_cast<std::size_t>(length), sample)) continue;
        // A repeated report must not be counted again, or copies of one zero report could trigger
        // an enable request.
        if (raw.haveSequence && sample.sequence == raw.lastSequence) continue;
        raw.haveSequence = true;
        raw.lastSequence = sample.sequence;
        // A zero report does not replace lastSample, so the last non-zero reading stays published
        // until a newer one arrives or the path closes.
        if (sample.nonzero) {
            raw.lastSample = sample;
            raw.zeroCount = 0;
            raw.haveSample = true;
        } else {
            CountZeroReport(raw);
        }
    }
    return true;
}

// Runs once per poll, after ResetRawGyroValues. It picks the target, opens the HID path if needed,
// drains it and copies the newest sample into the target. Leaving early at any step keeps the
// target as the reset left it.
void ServiceSteamDeckGyro(SteamDeckRawGyro& raw, std::vector<HostDevice>& devices) {
    HostDevice* target = FindRawGyroTarget(devices);
    // Without a pad to feed, or with one SDL already serves, the HID handle is released rather
    // than kept open unused.
    if (!target || target->nativeGyro) {
        raw.Close();
        return;
    }
    if (!raw.handle && !OpenSteamDeckGyro(raw)) return;
    if (!ReadSteamDeckReports(raw)) return;
    // A path that has just opened, or has delivered only zeros so far, has nothing to publish.
    if (!raw.haveSample) return;
    target->deckRawThisFrame = true;
    target->gyroEnabled = true;
    target->gyro = {raw.lastSample.x, raw.lastSample.y, raw.lastSample.z};
    target->gyroRateHz = kDeckGyroRateHz;
    target->gyroValid = true;
    target->gyroTimestampUs = raw.lastSample.timestampUs;
}

// Both the HID handle and the pads belong to SDL, so this has to come before SDL_Quit.
void CloseDevices(SteamDeckRawGyro& raw, std::vector<HostDevice>& devices) {
    raw.Close();
    devices.clear();
}

// ---------------------------------------------------------------------------
// Wire protocol

constexpr std::uint32_t kMagic = 0x3356555A;  // "ZUV3"
constexpr std::uint16_t kProtocolVersion = 1;
constexpr std::uint16_t kTypeHello = 1;
constexpr std::uint16_t kTypeState = 2;
constexpr std::uint16_t kTypeRumble = 3;
// Magic 4, version 2, type 2, size 4 and token 16 bytes make 28.
constexpr std::size_t kHeaderSize = 28;
// Header 28, ready flag and three version bytes, then 192 bytes of text: 28 + 4 + 192 = 224.
constexpr std::size_t kHelloSize = 224;
constexpr std::size_t kStateSize = 2416;
// Header 28, id 4, two strengths of 2 bytes each and a duration of 4 make 40.
constexpr std::size_t kRumbleSize = 40;
// The last text field ends at 244 + 48 = 292; the remaining 4 bytes stay zero.
constexpr std::size_t kSlotSize = 296;
constexpr std::size_t kSlotsOffset = 48;
constexpr std::size_t kCountOffset = 40;
// 48 + 8 * 296 = 2416. Changing the device limit or the slot size without the message size stops
// the build.
static_assert(kSlotsOffset + kMaxDevices * kSlotSize == kStateSize);

using HelloMessage = std::array<std::uint8_t, kHelloSize>;
using StateMessage = std::array<std::uint8_t, kStateSize>;
constexpr const char* kReadyText = "SDL3 native gamepad and sensor subsystems ready.";
constexpr const char* kNativeMapping = "SDL3 native mapping";
constexpr const char* kDeckGyroMapping = "SDL3 native mapping + direct Steam Deck gyro";

// The casts keep the low eight bits, low byte first, so ReadU16 gives back the same value on any
// machine. The wider versions work the same way.
void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutF32(std::uint8_t* p, float v) { PutU32(p, std::bit_cast<std::uint32_t>(v)); }

// Copies at most size - 1 bytes of text and a zero behind them.
void CopyText(std::uint8_t* field, std::size_t size, std::string_view text) {
    // size must be at least 1, or size - 1 would wrap around. A 96-byte field holds up to 95 bytes
    // of text; bytes behind the zero are left as they are, so callers start from a cleared buffer.
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), length);
    field[length] = 0;
}

// Writes the fields at the same offsets at which HandleRumble checks them; the two have to change
// together.
void WriteHeader(std::uint8_t* message, std::uint16_t type, std::uint32_t size, const Token& token) {
    PutU32(message, kMagic);
    PutU16(message + 4, kProtocolVersion);
    PutU16(message + 6, type);
    PutU32(message + 8, size);
    std::memcpy(message + 12, token.data(), token.size());
}

HelloMessage BuildHello(const Token& token, bool ready, int version, std::string_view text) {
    HelloMessage hello{};
    WriteHeader(hello.data(), kTypeHello, kHelloSize, token);
    hello[28] = ready ? 1 : 0;
    // When SDL did not start, the three version bytes stay zero and the text carries the reason.
    if (ready) {
        // SDL packs its version into one decimal number: 3002010 splits into 3, 2 and 10.
        hello[29] = static_cast<std::uint8_t>(version / 1'000'000);
        hello[30] = static_cast<std::uint8_t>(version / 1'000 % 1'000);
        hello[31] = static_cast<std::uint8_t>(version % 1'000);
    }
    CopyText(hello.data() + 32, 192, text);
    return hello;
}

// Button and axis values are read from SDL at this moment, after PumpDeviceEvents has brought them
// up to date; the rest comes from the HostDevice. The slot must be zeroed beforehand, since gaps
// and text tails are not written.
void WriteDeviceSlot(std::uint8_t* slot, const HostDevice& device) {
    SDL_Gamepad* gamepad = device.gamepad.get();
    PutU32(slot, static_cast<std::uint32_t>(device.id));
    slot[4] = gamepad ? 1 : 0;
    slot[5] = 1;
    slot[6] = device.rumble;
    slot[7] = device.gyroEnabled;
    slot[8] = device.gyroValid;
    for (int i = 0; i < kButtonCount; ++i) {
        slot[12 + i] = SDL_GetGamepadButton(gamepad, static_cast<SDL_GamepadButton>(i)) ? 1 : 0;
        slot[38 + i] = device.buttonsAvailable[i];
    }
    for (int i = 0; i < kAxisCount; ++i) {
        const Sint16 axis = SDL_GetGamepadAxis(gamepad, static_cast<SDL_GamepadAxis>(i));
        // The cast keeps the bit pattern of a negative axis: -32768 is sent as 0x8000, and the
        // receiver reads it back as signed.
        PutU16(slot + 64 + 2 * i, static_cast<std::uint16_t>(axis));
    }
    for (int i = 0; i < 3; ++i) PutF32(slot + 76 + 4 * i, device.gyro[i]);
    PutU64(slot + 88, device.gyroTimestampUs);
    PutF32(slot + 96, device.gyroRateHz);
    CopyText(slot + 100, 96, device.name);
    CopyText(slot + 196, 48, device.persistentKey);
    CopyText(slot + 244, 48, device.deckRawThisFrame ? kDeckGyroMapping : kNativeMapping);
}

// Fills everything but the sequence, which is only known when sending.
void BuildState(StateMessage& state, const Token& token, const std::vector<HostDevice>& devices) {
    // SameDeviceState compares raw bytes, so anything left from the previous build, such as the
    // tail of a longer name, would pass for a change.
    state.fill(0);
    WriteHeader(state.data(), kTypeState, kStateSize, token);
    const std::size_t count = std::min<std::size_t>(devices.size(), kMaxDevices);
    PutU32(state.data() + kCountOffset, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < kMaxDevices; ++i) {
        std::uint8_t* slot = state.data() + kSlotsOffset + i * kSlotSize;
        if (i < count) {
            WriteDeviceSlot(slot, devices[i]);
        } else {
            // An unused slot carries the id -1, which cannot be mistaken for a device because host
            // ids start at 1.
            PutU32(slot, static_cast<std::uint32_t>(-1));
        }
    }
}

// Compares the device count and the slots but leaves out the sequence at offset 32, which differs
// in every message and would make each one look changed. Gyroscope timestamps lie in the slots, so
// a new reading counts as a change even if its values are equal.
bool SameDeviceState(const StateMessage& a, const StateMessage& b) {
    return std::memcmp(a.data() + kCountOffset, b.data() + kCountOffset, 4) == 0 &&
           std::memcmp(a.data() + kSlotsOffset, b.data() + kSlotsOffset, kStateSize - kSlotsOffset) == 0;
}

// ---------------------------------------------------------------------------
// Socket

bool SendAll(int socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error result instead of a SIGPIPE, which would end the
        // process.
        const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int socket, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t received = recv(socket, data, size, 0);
        // 0 means the peer closed the connection. If that happens halfway through a message, the
        // part already read is of no use and the result is false as well.
        if (received <= 0) return false;
        data += received;
        size -= static_cast<std::size_t>(received);
    }
    return true;
}

// Polls with a zero timeout, so it returns at once. A closed connection also counts as readable;
// the read that follows then gets 0 and ends the stream.
bool HasIncomingData(int socket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval immediately{};
    return select(socket + 1, &readable, nullptr, nullptr, &immediately) > 0 && FD_ISSET(socket, &readable);
}

// Every byte is compared, so the time taken does not tell how much of a
// guessed token was right.
bool SameToken(const std::uint8_t* received, const Token& token) {
    unsigned difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) difference |= received[i] ^ token[i];
    return difference == 0;
}

// Reads one Rumble and plays it; false means the peer broke the protocol or
// went away, which ends the stream.
bool HandleRumble(int socket, const Token& token, std::vector<HostDevice>& devices) {
    std::array<std::uint8_t, kRumbleSize> message{};
    // The header is read and checked by itself, and the body only once the size is known to be
    // exactly kRumbleSize, so the sender cannot make the read run past the buffer. Once a message
    // has begun, this waits for the rest of it.
    if (!ReceiveAll(socket, message.data(), kHeaderSize)) return false;
    const std::uint32_t size = ReadU32(message.data() + 8);
    if (ReadU32(message.data()) != kMagic) return false;
    if (ReadU16(message.data() + 4) != kProtocolVersion) return false;
    if (!SameToken(message.data() + 12, token)) return false;
    if (size < kHeaderSize) return false;
    if (ReadU16(message.data() + 6) != kTypeRumble) return false;
    if (size != kRumbleSize) return false;
    if (!ReceiveAll(socket, message.data() + kHeaderSize, kRumbleSize - kHeaderSize)) return false;
    const auto id = static_cast<std::int32_t>(ReadU32(message.data() + 28));
    // An id that matches no device is not an error: the pad may have gone while the request was on
    // its way. The message is used up and the stream goes on.
    for (const HostDevice& device : devices) {
        if (device.id == id && device.gamepad) {
            // Low-frequency strength, high-frequency strength and duration in milliseconds. A pad
            // that cannot rumble makes the call fail, which does not end the stream.
            SDL_RumbleGamepad(device.gamepad.get(), ReadU16(message.data() + 32), ReadU16(message.data() + 34),
                              ReadU32(message.data() + 36));
            break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Poll loop

struct PollStats {
    // Counts messages sent in full, so it equals changed plus heartbeats. It also supplies the
    // sequence number of the next State.
    std::uint64_t packets = 0;
    std::uint64_t changed = 0;
    std::uint64_t heartbeats = 0;
    std::uint64_t activePolls = 0;
    std::uint64_t idlePolls = 0;
};

constexpr std::int64_t kHeartbeatNs = 100 * kMillisecondNs;
constexpr std::int64_t kIdleAfterNs = 250 * kMillisecondNs;
// A turn sleeps 4 ms while something changes and 16 ms once nothing has for 250 ms; input after a
// pause is thus noticed up to about 16 ms late.
constexpr Uint32 kActiveSleepMs = 4;
constexpr Uint32 kIdleSleepMs = 16;

struct StreamState {
    StateMessage current{};
    // Means something only once anySent is true; until then SendStateIfDue does not look at it.
    StateMessage lastSent{};
    bool anySent = false;
    std::int64_t lastChangeNs = 0;
    std::int64_t lastSendNs = 0;
};

// Sends the State when it changed or a heartbeat is due; false when the send
// failed.
bool SendStateIfDue(int socket, StreamState& stream, PollStats& stats) {
    // The first State goes out even if no pad is connected, so the game learns of the empty list.
    const bool changed = !stream.anySent || !SameDeviceState(stream.current, stream.lastSent);
    const std::int64_t now = MonotonicNs();
    if (changed) stream.lastChangeNs = now;
    const bool heartbeat = !changed && now - stream.lastSendNs >= kHeartbeatNs;
    if (!changed && !heartbeat) return true;
    // Filled in after the comparison and only when sending. The first message gets 1, and since
    // packets grows only after a complete send, the numbers have no gaps.
    PutU64(stream.current.data() + 32, stats.packets + 1);
    if (!SendAll(socket, stream.current.data(), stream.current.size())) return false;
    stream.lastSent = stream.current;
    stream.anySent = true;
    stream.lastSendNs = now;
    ++stats.packets;
    // The conditional picks the counter itself, so exactly one of the two is incremented.
    ++(changed ? stats.changed : stats.heartbeats);
    return true;
}

// The order within a turn matters: events first, so the list and the button states are current,
// then the raw gyroscope is reset and filled again, and only then is the State built from the
// result. It returns its counters when SDL asks to quit, a send fails or the incoming side ends.
PollStats RunPollLoop(int socket, const HostOptions& options, std::vector<HostDevice>& devices, int& nextId,
                      SteamDeckRawGyro& raw, std::int64_t startNs) {
    PollStats stats;
    StreamState stream;
    stream.lastChangeNs = startNs;
    stream.lastSendNs = startNs - kHeartbeatNs;
    for (;;) {
        if (!PumpDeviceEvents(devices, nextId)) break;
        ResetRawGyroValues(devices);
        ServiceSteamDeckGyro(raw, devices);
        // At most one Rumble is handled per turn; others stay in the socket buffer for the
        // following turns, so a burst of them cannot hold up the State messages.
        if (HasIncomingData(socket) && !HandleRumble(socket, options.token, devices)) break;
        BuildState(stream.current, options.token, devices);
        if (!SendStateIfDue(socket, stream, stats)) break;
        // Measured from the last change, not the last send, so heartbeats do not keep the loop in
        // its fast mode.
        if (MonotonicNs() - stream.lastChangeNs >= kIdleAfterNs) {
            ++stats.idlePolls;
            SDL_Delay(kIdleSleepMs);
        } else {
            ++stats.activePolls;
            SDL_Delay(kActiveSleepMs);
        }
    }
    return stats;
}

// ---------------------------------------------------------------------------
// Self-test

bool SelfTestDecoder() {
    std::array<std::uint8_t, kDeckReportSize> report{};
    PutU16(report.data(), 1);
    report[2] = 0x09;
    report[3] = 0x40;
    PutU32(report.data() + 4, 123);
    PutU16(report.data() + 28, 16384);
    PutU16(report.data() + 30, 16384);
    // Stored as 0xE000. The decoder turns the sign of this word, so the expected z below is
    // positive.
    PutU16(report.data() + 32, static_cast<std::uint16_t>(-8192));
    PutU16(report.data() + 34, 4096);
    SteamDeckGyroSample sample;
    if (!DecodeSteamDeckGyro(report.data(), report.size(), sample)) return false;
    const auto near = [](float value, float expected) { return std::abs(value - expected) < 0.0001f; };
    // 16384, 4096 and 8192 counts at the decoder's scale give the three expected rates, and 123 *
    // 4000 gives the timestamp. Three different sizes and one negative word make a swapped axis or
    // a lost sign show up.
    return sample.nonzero && sample.timestampUs == 492'000 && near(sample.x, 17.453293f) &&
           near(sample.y, 4.363323f) && near(sample.z, 8.726646f);
}

// Returns 2 when SDL does not start, 3 when the decoder check fails and 0 otherwise. Pads and Deck
// interfaces are only listed, so a machine with none of them still passes.
int RunSelfTest(const HostOptions& options) {
    ConfigureSdlHints();
    if (!SDL_Init(kSdlSubsystems)) {
        std::fprintf(stderr, "SDL3 input self-test failed: %s\n", SDL_GetError());
        return 2;
    }
    AddMappings(options);
    if (!SelfTestDecoder()) {
        std::fprintf(stderr, "SDL3 input self-test failed: Steam Deck report decoder\n");
        SDL_Quit();
        return 3;
    }
    int count = 0;
    if (SDL_JoystickID* ids = SDL_GetGamepads(&count)) {
        for (int i = 0; i < count; ++i) {
            SDL_Gamepad* gamepad = SDL_OpenGamepad(ids[i]);
            if (!gamepad) continue;
            const char* name = SDL_GetGamepadName(gamepad);
            std::fprintf(stderr, "SDL3 gamepad %d: name=%s vid=%04x pid=%04x gyro=%s\n", i, name ? name : "unknown",
                         SDL_GetGamepadVendor(gamepad), SDL_GetGamepadProduct(gamepad),
                         SDL_GamepadHasSensor(gamepad, SDL_SENSOR_GYRO) ? "yes" : "no");
            SDL_CloseGamepad(gamepad);
        }
        SDL_free(ids);
    } else {
        count = 0;
    }
    int interfaces = 0;
    SDL_hid_device_info* list = SDL_hid_enumerate(kValveVendor, kSteamDeckProduct);
    for (const SDL_hid_device_info* entry = list; entry; entry = entry->next) {
        // The same interface test as in OpenSteamDeckGyro, but nothing is opened: the number tells
        // what could be tried, not that it would open.
        if (entry->interface_number == kDeckImuInterface) ++interfaces;
    }
    SDL_hid_free_enumeration(list);
    std::fprintf(stderr, "SDL3 Steam Deck physical gyro interfaces=%d\n", interfaces);
    const int version = SDL_GetVersion();
    std::fprintf(stderr, "SDL3 input self-test passed: version=%d.%d.%d gamepads=%d\n", version / 1'000'000,
                 version / 1'000 % 1'000, version % 1'000, count);
    SDL_Quit();
    return 0;
}

// ---------------------------------------------------------------------------
// Program

int ConnectToGame(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket < 0) return -1;
    // select() cannot watch a descriptor this high (FD_SET would write past
    // its set); a parent that leaked that many descriptors gets no link.
    if (socket >= FD_SETSIZE) {
        close(socket);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The address is fixed to the loopback interface, so the stream, token included, stays on this
    // machine.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(socket);
        return -1;
    }
    const int noDelay = 1;
    // Without this the system may hold back a small message until earlier data is acknowledged,
    // which would add delay to input. The result is ignored because the link works either way.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return socket;
}

// Connects before starting SDL, so a failed start can still be reported to the game in a Hello.
// Exit codes: 3 no connection, 4 SDL did not start, 5 the Hello could not be sent, 0 once the
// stream has run, whatever ended it.
int RunHost(const HostOptions& options) {
    const int socket = ConnectToGame(options.port);
    if (socket < 0) return 3;
    ConfigureSdlHints();
    if (!SDL_Init(kSdlSubsystems)) {
        const HelloMessage hello =
            BuildHello(options.token, false, 0, std::string("SDL3 initialization failed: ") + SDL_GetError());
        SendAll(socket, hello.data(), hello.size());
        close(socket);
        return 4;
    }
    AddMappings(options);
    const HelloMessage hello = BuildHello(options.token, true, SDL_GetVersion(), kReadyText);
    if (!SendAll(socket, hello.data(), hello.size())) {
        SDL_Quit();
        close(socket);
        return 5;
    }
    {
        // The inner block makes sure that the devices and the raw path are destroyed before
        // SDL_Quit, as their destructors call into SDL.
        std::vector<HostDevice> devices;
        SteamDeckRawGyro raw;
        int nextId = 1;
        // Opens the pads already connected, so the first State can list them. Added events still
        // queued for them only cause a refresh that finds them known.
        RefreshDevices(devices, nextId);
        const std::int64_t startNs = MonotonicNs();
        const PollStats stats = RunPollLoop(socket, options, devices, nextId, raw, startNs);
        std::fprintf(stderr,
                     "[perf][sdl3-host] elapsed=%.2fs packets=%llu changed=%llu heartbeats=%llu active-polls=%llu "
                     "idle-polls=%llu\n",
                     static_cast<double>(MonotonicNs() - startNs) / kSecondNs,
                     static_cast<unsigned long long>(stats.packets), static_cast<unsigned long long>(stats.changed),
                     static_cast<unsigned long long>(stats.heartbeats),
                     static_cast<unsigned long long>(stats.activePolls),
                     static_cast<unsigned long long>(stats.idlePolls));
        CloseDevices(raw, devices);
    }
    SDL_Quit();
    close(socket);
    return 0;
}

int Run(int argc, char** argv) {
    const std::optional<HostOptions> options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (options->selfTest) return RunSelfTest(*options);
    return RunHost(*options);
}

}  // namespace

#ifndef ZUV_INPUT_HOST_NO_MAIN
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
