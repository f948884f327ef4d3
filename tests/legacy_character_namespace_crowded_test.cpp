// The character namespace over the crowded originals, which its own tables
// make the retail images (tests/gamepak): added records follow original
// sections of 800 and of 32,766 records, the last id a record may take.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/legacy_character_namespace.h"
#include "tests/gamepak/synthetic_racers.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
namespace racers = gp::racers;
using test::error_of;

const Bytes& crowded() {
    static const Bytes image = gp::build(gp::crowded_original("us.v77"));
    return image;
}

std::shared_ptr<const AssetBank> crowded_bank() {
    static const std::shared_ptr<const AssetBank> bank = AssetBank::stock(crowded());
    return bank;
}

const PreparedCharacter& prepared(std::uint32_t racer) {
    static std::map<std::uint32_t, PreparedCharacter> cache;
    auto found = cache.find(racer);
    if (found == cache.end()) {
        const gp::Description patched = *gp::named_variant("crowded-racer-" + std::to_string(racer), "us.v77");
        found = cache.emplace(racer, prepare_character(crowded(), gp::build(patched), "patch", racer)).first;
    }
    return found->second;
}

std::vector<std::uint32_t> ids_of(const PreparedCharacter& character, std::uint32_t section) {
    std::vector<std::uint32_t> ids;
    for (const auto& [key, bytes] : character.records)
        if (key.section == section) ids.push_back(key.record);
    return ids;
}

TEST(CrowdedNamespace, AddedTexturesFollowEightHundredOriginalOnes) {
    ASSERT_EQ(crowded_bank()->record_count(2), racers::kCrowdedTextures3d);
    const PreparedCharacter& character = prepared(3);
    const CharacterNamespace space = allocate_characters(crowded_bank(), {character});

    // Racer 3's 3D textures in ascending original id become 800, 801, ...
    const std::vector<std::uint32_t> textures = ids_of(character, 2);
    ASSERT_FALSE(textures.empty());
    std::map<std::uint32_t, std::uint32_t> relocated;
    for (std::uint32_t i = 0; i < textures.size(); ++i) {
        relocated[textures[i]] = 800 + i;
        EXPECT_EQ(space.records.at({2, 800 + i}), character.records.at({2, textures[i]}));
    }
    EXPECT_FALSE(space.records.contains({2, 800 + static_cast<std::uint32_t>(textures.size())}));

    // Every material of every mounted model names the new ids; the one that
    // named the lowest original texture names 800.
    std::size_t naming_800 = 0;
    const std::vector<std::uint32_t> models = ids_of(character, 29);
    for (std::uint32_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(models[i]);
        test::ModelDescription model =
            models[i] == gp::racer_headers(3)[1] ? gp::grown_model(models[i]) : gp::stock_model(models[i]);
        for (std::uint32_t& texture : model.materials) {
            texture = relocated.at(texture);
            if (texture == 800) ++naming_800;
        }
        const std::uint32_t mounted = static_cast<std::uint32_t>(crowded_bank()->record_count(29)) + i;
        EXPECT_EQ(inflate_asset(space.records.at({29, mounted}), 4 << 20), test::write_model(model));
    }
    EXPECT_EQ(naming_800, 1u);
}

TEST(CrowdedNamespace, ASectionOf32766RecordsTakesOneMore) {
    ASSERT_EQ(crowded_bank()->record_count(12), racers::kCrowdedSprites);
    ASSERT_EQ(ids_of(prepared(3), 12), std::vector<std::uint32_t>{0});
    ASSERT_EQ(ids_of(prepared(4), 12), std::vector<std::uint32_t>{0});

    const CharacterNamespace space = allocate_characters(crowded_bank(), {prepared(3)});
    EXPECT_TRUE(space.records.contains({12, 32'766}));
    EXPECT_EQ(space.apply(crowded_bank())->record_count(12), 32'767u);

    // Two characters with a sprite each share the sections' next ids.
    EXPECT_EQ(error_of([] { allocate_characters(crowded_bank(), {prepared(3), prepared(4)}); }),
              "Character asset namespace is full.");
}

}  // namespace
}  // namespace zuv::mods
