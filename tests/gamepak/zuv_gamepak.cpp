// zuv-gamepak REVISION ORDER OUTPUT [VARIANT]: writes the stock synthetic Game
// Pak image of "us.v77" or "us.v80" (or one of its named patched variants) in
// the byte order "canonical", "pairs-swapped" or "words-reversed". The test
// build runs it to learn the images' identities.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_gamepak.h"

int main(int argc, char** argv) {
    using namespace zuv::test::gamepak;
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: zuv-gamepak us.v77|us.v80 canonical|pairs-swapped|words-reversed OUTPUT [VARIANT]\n";
        return 2;
    }
    const std::optional<ByteOrder> order = parse_byte_order(argv[2]);
    if (!order) {
        std::cerr << "zuv-gamepak: unknown byte order " << argv[2] << '\n';
        return 2;
    }
    try {
        Bytes image;
        if (argc == 5) {
            const std::optional<Description> variant = named_variant(argv[4], argv[1]);
            if (!variant) throw std::runtime_error(std::string("unknown variant ") + argv[4]);
            image = in_byte_order(build(*variant), *order);
        } else {
            image = synthetic_image(argv[1], *order);
        }
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        out.close();
        if (!out) throw std::runtime_error("could not write the image");
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "zuv-gamepak: " << failure.what() << '\n';
        return 1;
    }
}
