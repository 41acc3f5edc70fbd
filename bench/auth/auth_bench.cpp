// Sign-in benchmarks: verifying an ID token (parse, signature, claims) per algorithm, with the
// goal RS256-4096 under 1 ms; the access token handed to 16 threads at once while it is valid;
// and one whole sign-in over loopback (listener, browser stand-in, code exchange, verification,
// encrypted store) against a small identity provider on 127.0.0.1.
#include <benchmark/benchmark.h>

#include "api/plain_client.h"
#include "auth/oidc.h"
#include "auth_testing/provider.h"
#include "json/reader.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace {

using namespace auth_testing;

// The token is issued at 1700000000 and expires 600 s later. verify() passes exactly the issue
// time as the current time, so the claims hold whatever the real date is.
json::Value claims() {
    return *json::parse(
        R"({"iss":"https://id.example","sub":"u1","aud":"app","exp":1700000600,"iat":1700000000,"name":"Ada"})");
}

// Key list and signed token are made before the loop, so signing costs nothing in the figures.
// Each round then runs the three steps in order, each taking the result of the one before: parse,
// signature, claims.
void verify(benchmark::State& state, const Signer& signer) {
    const std::vector<api::Jwk> keys = {signer.jwk()};
    const std::string token = signer.token(claims());
    for (auto _ : state) {
        auto jws = auth::oidc::parse_jws(token);
        auto verified = auth::oidc::verify_signature(*jws, keys);
        auto person =
            auth::oidc::check_claims(*verified, "https://id.example", "app", 1'700'000'000);
        benchmark::DoNotOptimize(person);
        if (!person) {
            state.SkipWithError("did not verify");
        }
    }
}

void BM_VerifyIdToken_RS256_2048(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count;
    // being static, the key is generated only once.
    static const Signer signer = Signer::rsa(2048);
    verify(state, signer);
}
void BM_VerifyIdToken_RS256_4096(benchmark::State& state) {
    static const Signer signer = Signer::rsa_from_pem(TOVRIN_AUTH_TESTDATA "/rsa-4096.pem");
    verify(state, signer);
}
void BM_VerifyIdToken_ES256(benchmark::State& state) {
    static const Signer signer = Signer::ec();
    verify(state, signer);
}
void BM_VerifyIdToken_EdDSA(benchmark::State& state) {
    static const Signer signer = Signer::ed25519();
    verify(state, signer);
}
BENCHMARK(BM_VerifyIdToken_RS256_2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyIdToken_RS256_4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyIdToken_ES256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyIdToken_EdDSA)->Unit(benchmark::kMicrosecond);

// Hands the session in at construction, so access_token() can be called with no sign_in() before
// it; the store is null and no folder is given.
std::shared_ptr<auth::Auth> service_with_valid_token() {
    auth::Session session{api::Person{"u1", "Ada", std::nullopt}, "app", "rt", "at", std::nullopt};
    auto http = api::build_plain_client(std::chrono::seconds(20), false);
    return std::make_shared<auth::Auth>(auth::AuthParts{
        {}, std::move(*http), nullptr, auth::clock::system_clock(), session, std::nullopt});
}

void BM_AccessTokenValid(benchmark::State& state) {
    // All 16 threads enter this function. The static is initialised once while the others wait, so
    // they share one service and the figure includes their contention.
    static const auto service = service_with_valid_token();
    for (auto _ : state) {
        auto token = service->access_token();
        benchmark::DoNotOptimize(token);
    }
}
// Wall-clock time also counts the time a thread spends blocked, which CPU time would leave out.
BENCHMARK(BM_AccessTokenValid)->Threads(16)->UseRealTime();

void BM_WholeSignIn(benchmark::State& state) {
    core::testing::trust_test_ca();
    Provider provider;
    core::testing::TempDir dir;
    auto store = std::make_shared<auth::store::EncryptedFileStore>(dir.path(), "machine");
    // Nothing here advances this clock, so time stands still at start_secs, turned into
    // milliseconds, through every round.
    auto clock = std::make_shared<core::testing::ManualClock>(start_secs * 1000);
    auth::AuthConfig config;
    config.issuer = provider.issuer();
    config.client_id = "launcher";
    auto http = api::build_plain_client(std::chrono::seconds(20), false);
    auth::Auth service(
        auth::AuthParts{config, std::move(*http), store, clock, std::nullopt, dir.path()});
    for (auto _ : state) {
        // Each round gets a new browser, while provider, store and service are set up once,
        // outside the timing, and carry over from round to round.
        Browser browser(&provider);
        auto person = service.sign_in(browser.opener());
        if (!person) {
            state.SkipWithError(person.error().message().c_str());
            break;
        }
    }
}
// Real time, because a sign-in largely waits on loopback traffic, which this thread's CPU time
// would miss.
BENCHMARK(BM_WholeSignIn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
