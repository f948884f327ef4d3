// The stock synthetic Game Pak of each revision ("us.v77", "us.v80") and the
// stock bank over it, each made once per process and shared by every test
// that reads them. Only for the test builds whose retail images are the
// synthetic ones: a stock bank over them fails elsewhere.
#pragma once

#include <memory>
#include <string_view>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_mod_format.h"

namespace zuv::test {

const mods::Bytes& stock_image(std::string_view revision);

const std::shared_ptr<const mods::AssetBank>& stock_bank(std::string_view revision);

}  // namespace zuv::test
