/*
 * Supplies the racers' share of the stock content and rewrites chosen records to make the
 * variants. A name is resolved to a racer and a change, a description is made from the stock or
 * from an altered original, and the change then edits its records in place. The edits index
 * records directly, so the description must already hold the stock records at their usual numbers.
 * The player-sign textures, the sign header and the selection model are shared, so altering one
 * for a single racer reaches the others too.
 */
#include "tests/gamepak/synthetic_racers.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "tests/support/compressed_asset.h"

namespace zuv::test::gamepak {
namespace {

constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
constexpr std::uint32_t kFirstObjectHeader = 30;
constexpr std::size_t kFillerByte = 100;        // inside an object header's fixed part, read by nobody
constexpr std::size_t kFirstPixel = 33;         // inside the first frame's pixels of every stock texture
constexpr std::uint32_t kPlayerSignSlot = 2;    // the slot the refused sign variants break
constexpr std::uint32_t kCycleHeader = 65;      // type 0, model 33

// The same decoded bytes stored otherwise: another level byte and padding
// after the stream, which the game never reads.
Bytes reencoded(const Bytes& decoded) {
    Bytes record = compress_asset(decoded, 1);
    record.resize(record.size() + 8);
    return record;
}

// Replaces the whole attachment list of the stock header, so a caller that wants to keep the wheel
// must pass it again.
Bytes header_attaching(std::uint32_t index, std::vector<std::uint32_t> attachments) {
    ObjectHeader header = stock_object_header(index);
    header.attachments = std::move(attachments);
    return write_object_header(header);
}

struct NamedChange {
    std::string_view name;
    RacerChange change;
};
// A new change needs a row here and a case in `apply_racer_change`; without the case it would act
// exactly like vertices.
constexpr NamedChange kChangeNames[] = {
    {"vertices", RacerChange::vertices},
    {"pixels", RacerChange::pixels},
    {"recompressed", RacerChange::recompressed},
    {"compressed-sign", RacerChange::compressed_sign},
    {"header-byte", RacerChange::header_byte},
    {"header-type", RacerChange::header_type},
    {"sign-pixel", RacerChange::sign_pixel},
    {"sign-texture", RacerChange::sign_texture},
};

// "<racer>-<rest>" with a racer 0..9: the racer and the rest.
std::optional<std::pair<std::uint32_t, std::string_view>> racer_prefix(std::string_view text) {
    std::uint32_t racer = 0;
    // Takes the whole run of digits, so "12-pixels" is refused as racer 12 and not read as racer 1
    // with the rest "2-pixels".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), racer);
    if (error != std::errc{} || end == text.data() || racer > 9) return std::nullopt;
    return std::pair{racer, text.substr(static_cast<std::size_t>(end - text.data()))};
}

}  // namespace

std::optional<ObjectHeader> racer_object_header(std::uint32_t index) {
    if (index < stock::kVehicleHeaders) {
        ObjectHeader vehicle{0, 0, {index}, {racers::kWheelHeader}};
        // The empty slot sits between two used ones, so a reader has to step over it to reach the
        // wheel.
        if (index >= 20) vehicle.attachments = {racers::kSignHeader, kEmptySlot, racers::kWheelHeader};
        return vehicle;
    }
    // The selection actors share one model and differ in the behaviour byte: header 40 gets (40 -
    // 30) % 7 = 3. It is the lowest number in the list, so the subtraction cannot wrap.
    const auto* stage = std::find(racers::kStageHeaders.begin(), racers::kStageHeaders.end(), index);
    if (stage == racers::kStageHeaders.end()) return std::nullopt;
    // The behaviour byte stays that of the object header it replaces.
    return ObjectHeader{0, static_cast<std::uint8_t>((index - kFirstObjectHeader) % 7), {racers::kSelectionModel}, {}};
}

ModelDescription selection_model() {
    ModelDescription model;
    // The order matters: batches pick a material by its position here, and the sign-texture change
    // overwrites position 2.
    model.materials = {racers::kPlayerSignTextures[0], racers::kPlayerSignTextures[1], racers::kPlayerSignTextures[2],
                       racers::kPlayerSignTextures[3], racers::kBodyTexture};
    model.vertex_count = 6;
    model.triangles = {ModelTriangle{}, ModelTriangle{}};
    // One batch draws a player-sign material, the other the body.
    model.batches = {ModelBatch{0, 0, 0}, ModelBatch{4, 3, 1}};
    model.animated_vertex_count = racers::kSelectionAnimatedVertices;
    return model;
}

std::size_t animation_bytes(std::uint32_t frames, std::uint32_t vertices) {
    // With 2 vertices, one frame counts as two and needs 2 * (3 * 2 + 3) + 12 * 2 + 4 = 46 bytes;
    // three frames need 64.
    const std::size_t played = std::max<std::uint32_t>(frames, 2);
    return std::size_t{vertices} * (3 * played + 3) + 12 * played + 4;
}

void apply_racer_change(Description& description, std::uint32_t racer, RacerChange change) {
    auto& records = description.records;
    if (change == RacerChange::pixels) {
        // Returns before the model is grown, so this is the one change that leaves the vertices
        // alone. Flipping the bits guarantees a different byte whatever the filler was.
        records[2][racer_headers(racer)[0]][kFirstPixel] ^= 0xFF;
        return;
    }
    // Every other change carries the one the analysis finds the racer by.
    const std::uint32_t model = racer_headers(racer)[1];
    // The header number serves as the model number, since each stock vehicle header names the
    // model of its own index.
    grow_model(description, model);
    const std::uint32_t sign = racers::kPlayerSignTextures[kPlayerSignSlot];
    switch (change) {
    case RacerChange::recompressed:
        // Encodes the grown model, not the stock one; otherwise this write would undo the vertex
        // added above.
        records[29][model] = reencoded(write_model(grown_model(model)));
        records[32][0] = reencoded(stock_animation(0));
        break;
    case RacerChange::compressed_sign: {
        // Starts from the stock texture, so only the way it is stored changes and the pixels stay
        // equal.
        TextureDescription texture = stock_texture_3d(sign);
        texture.compressed = true;
        records[2][sign] = write_texture(texture);
        break;
    }
    case RacerChange::header_byte:
        records[34][racer_headers(racer)[2]][kFillerByte] ^= 0x01;
        break;
    case RacerChange::header_type:
        // Byte 83 holds the header's type, which goes from 2 to 1 here.
        records[34][racers::kSignHeader][83] = 1;
        break;
    case RacerChange::sign_pixel:
        records[2][sign][kFirstPixel] ^= 0xFF;
        break;
    case RacerChange::sign_texture: {
        ModelDescription selection = selection_model();
        // Slot 2 goes from texture 32 to texture 34, while the other materials and the batches
        // stay as they were.
        selection.materials[kPlayerSignSlot] = racers::kBodyTexture;
        records[29][racers::kSelectionModel] = write_model_record(selection);
        break;
    }
    // Reached by the vertices change, whose whole work is the growth done before the switch.
    default:
        break;
    }
}

Description racer_variant(std::string_view revision, std::uint32_t racer, RacerChange change) {
    Description description = stock_description(revision);
    apply_racer_change(description, racer, change);
    return description;
}

Description irregular_original(std::string_view revision) {
    Description description = stock_description(revision);
    auto& headers = description.records[34];
    const std::uint32_t self = racer_headers(0)[0];
    const std::uint32_t pair = racer_headers(1)[1];
    // The shortest possible cycle: a walk over attachments that does not remember visited headers
    // would never end.
    headers[self] = header_attaching(self, {racers::kWheelHeader, self});
    headers[pair] = header_attaching(pair, {racers::kWheelHeader, kCycleHeader});
    // Closes a cycle of two headers, which a check for direct self-attachment alone would miss.
    headers[kCycleHeader] = header_attaching(kCycleHeader, {pair});
    ObjectHeader two_slots = stock_object_header(racers::kStageHeaders[2]);
    two_slots.ids.push_back(kEmptySlot);
    headers[racers::kStageHeaders[2]] = write_object_header(two_slots);
    ObjectHeader sprite = stock_object_header(racers::kStageHeaders[3]);
    sprite.type = 2;
    // With type 2 the id is a sprite number, so the model number has to be replaced along with the
    // type.
    sprite.ids = {0};
    headers[racers::kStageHeaders[3]] = write_object_header(sprite);
    ObjectHeader vacant = stock_object_header(racers::kStageHeaders[4]);
    vacant.ids = {kEmptySlot};
    headers[racers::kStageHeaders[4]] = write_object_header(vacant);
    return description;
}

Description crowded_original(std::string_view revision) {
    Description description = stock_description(revision);
    auto& records = description.records;
    // Starts at the current count so that each appended texture lands at the index it is made for,
    // leaving the stock ones untouched.
    for (auto t = static_cast<std::uint32_t>(records[2].size()); t < racers::kCrowdedTextures3d; ++t)
        records[2].push_back(write_texture(stock_texture_3d(t)));
    records[12].resize(racers::kCrowdedSprites);
    return description;
}

std::optional<Description> named_racer_variant(std::string_view name, std::string_view revision) {
    // An original, and the vertices change of one racer over it.
    struct Original {
        std::string_view name;
        std::string_view racer_prefix;
        Description (*make)(std::string_view);
    };
    constexpr Original kOriginals[] = {
        {"irregular-original", "irregular-racer-", irregular_original},
        {"crowded-original", "crowded-racer-", crowded_original},
    };
    for (const Original& original : kOriginals) {
        if (name == original.name) return original.make(revision);
        if (!name.starts_with(original.racer_prefix)) continue;
        const auto racer = racer_prefix(name.substr(original.racer_prefix.size()));
        // Nothing may follow the racer here: "irregular-racer-3" is accepted,
        // "irregular-racer-3-pixels" is not, as these originals only come with the vertices
        // change.
        if (!racer || !racer->second.empty()) return std::nullopt;
        Description description = original.make(revision);
        apply_racer_change(description, racer->first, RacerChange::vertices);
        return description;
    }
    if (!name.starts_with("racer-")) return std::nullopt;
    const auto racer = racer_prefix(name.substr(6));
    // For "racer-3-vertices" the rest is "-vertices"; the dash is required here and dropped before
    // the names are compared.
    if (!racer || !racer->second.starts_with("-")) return std::nullopt;
    for (const NamedChange& named : kChangeNames)
        if (racer->second.substr(1) == named.name) return racer_variant(revision, racer->first, named.change);
    return std::nullopt;
}

}  // namespace zuv::test::gamepak
