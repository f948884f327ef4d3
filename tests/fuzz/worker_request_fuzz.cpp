// Input: the bytes of a worker request file. The worker's own source is
// compiled in (without its main), so these are the very checks `execute`
// runs after confining itself; they must accept a request or refuse it with
// an `Error` or one of the JSON library's errors, never anything else.
#define ZUV_WORKER_NO_MAIN
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#include "worker/legacy_mod_worker.cpp"
#pragma clang diagnostic pop

#include "tests/fuzz/fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kRequestLimit) return 0;  // read_file refuses a larger request before it is parsed
    const fs::path request_path = "/nonexistent/job/request.json";
    try {
        const Request request = parse_request(zuv::mods::ByteSpan(data, size), request_path);
        if (request.roms.size() > 8) zuv::fuzz::contract_broken("more than 8 Game Pak paths accepted");
        if (request.content != "/nonexistent/job/content") zuv::fuzz::contract_broken("content is not beside the request");
        if (!request.document.is_object()) zuv::fuzz::contract_broken("a request that is not an object accepted");
    } catch (const Error&) {
    } catch (const json::exception&) {
    }
    return 0;
}
