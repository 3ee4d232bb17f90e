// The GOST kit of the ZERN library: GOST R 34.11-94 throughput of the own
// hash steps (over libgcrypt's GOST 28147-89) against libgcrypt's digest
// from the zero start, both with CryptoPro parameters on 1 MiB; and GOST R
// 34.10-2001 verifications per second on GOST2001-CryptoPro-A with a key and
// signature made by libgcrypt (the key set once, or for every signature as
// the library does per key of a key list).
#include <gcrypt.h>

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "zern/gost_kit.h"

namespace {

constexpr size_t kSize = 1u << 20;

std::vector<uint8_t> data() {
    std::mt19937 rng(3);
    std::vector<uint8_t> out(kSize);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

void BM_OwnHashSteps(benchmark::State& state) {
    const auto in = data();
    zern::GostHash hash;
    uint8_t out[32];
    for (auto _ : state) {
        hash.add(in.data(), in.size());
        hash.finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_OwnHashSteps)->Unit(benchmark::kMillisecond);

void BM_LibgcryptDigest(benchmark::State& state) {
    const auto in = data();
    uint8_t out[32];
    for (auto _ : state) {
        gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, out, in.data(), in.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_LibgcryptDigest)->Unit(benchmark::kMillisecond);

// 32 bytes of an MPI, least significant byte first.
void numberBytes(gcry_sexp_t sexp, const char* name, uint8_t* out, size_t offset = 0) {
    gcry_sexp_t part = gcry_sexp_find_token(sexp, name, 0);
    size_t n = 0;
    const char* bytes = gcry_sexp_nth_data(part, 1, &n);
    std::vector<uint8_t> v(bytes + offset, bytes + n);
    std::memset(out, 0, 32);
    for (size_t i = 0; i < v.size() && i < 32; ++i) out[i] = v[v.size() - 1 - i];
    gcry_sexp_release(part);
}

struct Signed {
    uint8_t key[64], signature[64], hash[32];
};

Signed makeSigned() {
    zern::GostVerifier initialise;  // sets libgcrypt up
    Signed s;
    gcry_sexp_t params = nullptr, pair = nullptr, data = nullptr, sig = nullptr;
    gcry_sexp_build(&params, nullptr, "(genkey(ecc(curve GOST2001-CryptoPro-A)))");
    gcry_pk_genkey(&pair, params);
    gcry_sexp_t pub = gcry_sexp_find_token(pair, "public-key", 0);
    gcry_sexp_t priv = gcry_sexp_find_token(pair, "private-key", 0);
    gcry_sexp_t q = gcry_sexp_find_token(pub, "q", 0);
    size_t n = 0;
    const char* point = gcry_sexp_nth_data(q, 1, &n);  // 04 X Y, most significant first
    for (int i = 0; i < 32; ++i) {
        s.key[i] = uint8_t(point[32 - i]);
        s.key[32 + i] = uint8_t(point[64 - i]);
    }
    for (int i = 0; i < 32; ++i) s.hash[i] = uint8_t(i * 11 + 1);
    uint8_t e[32];
    for (int i = 0; i < 32; ++i) e[i] = s.hash[31 - i];
    gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %b))", 32, e);
    gcry_pk_sign(&sig, data, priv);
    numberBytes(sig, "r", s.signature);
    numberBytes(sig, "s", s.signature + 32);
    for (gcry_sexp_t x : {params, pair, data, sig, pub, priv, q}) gcry_sexp_release(x);
    return s;
}

void BM_Verify(benchmark::State& state) {
    const Signed s = makeSigned();
    zern::GostVerifier verifier;
    const bool everyTime = state.range(0) != 0;
    if (!verifier.setPublicKey(s.key) || verifier.verify(s.signature, s.hash) != zern::kGostValid) {
        state.SkipWithError("the libgcrypt signature does not verify");
        return;
    }
    for (auto _ : state) {
        if (everyTime) verifier.setPublicKey(s.key);
        benchmark::DoNotOptimize(verifier.verify(s.signature, s.hash));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->ArgNames({"key_per_signature"});

}  // namespace
