/*
 * Keeps function-local static maps, filled on first use and never changed, so the returned
 * references stay valid until the statics are destroyed at exit.
 */
#include "tests/support/stock_images.h"

#include <map>

#include "tests/gamepak/synthetic_gamepak.h"

namespace zuv::test {

const mods::Bytes& stock_image(std::string_view revision) {
    // The first call builds both revisions, whichever is asked for; an unknown name makes at()
    // throw std::out_of_range.
    static const std::map<std::string_view, mods::Bytes> images{{"us.v77", gamepak::synthetic_image("us.v77")},
                                                                {"us.v80", gamepak::synthetic_image("us.v80")}};
    return images.at(revision);
}

const std::shared_ptr<const mods::AssetBank>& stock_bank(std::string_view revision) {
    static const std::map<std::string_view, std::shared_ptr<const mods::AssetBank>> banks{
        {"us.v77", mods::AssetBank::stock(stock_image("us.v77"))},
        {"us.v80", mods::AssetBank::stock(stock_image("us.v80"))}};
    return banks.at(revision);
}

}  // namespace zuv::test
