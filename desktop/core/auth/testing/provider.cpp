/*
 * Answers the sign-in service's HTTPS requests as an identity provider would, and plays the user's
 * browser. A sign-in runs from the opener to approve(), which stores the nonce under a new code,
 * then through the loopback redirect to the token endpoint, which trades that code for tokens
 * carrying the nonce. Later token requests are refreshes with numbered access tokens. Requests are
 * handled on the server's side while the test changes the settings, so codes, counters and token
 * settings are guarded by one mutex and the simple switches are atomic.
 */
#include "auth_testing/provider.h"

#include "auth/loopback.h"
#include "json/json.h"

namespace auth_testing {

std::optional<std::string> form_value(const std::string& body, std::string_view name) {
    // A form body has the same syntax as a query string, so it is parsed as the query of a made-up
    // address. A body that does not form a valid URL gives no value.
    auto url = net::parse_url("http://x/?" + body);
    return url ? auth::loopback::query_param(*url, name) : std::nullopt;
}

Provider::Provider()
    : signer_(Signer::rsa(2048)),
      server_([this](const core::testing::Request& request, core::testing::Response& response) {
          handle(request, response);
      }) {}

std::size_t Provider::count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) {
        // The query is cut off before comparing: "/token?x=1" counts as "/token". Without a "?",
        // find() gives npos and substr() keeps the whole target.
        n += request.target.substr(0, request.target.find('?')) == path ? 1 : 0;
    }
    return n;
}

std::string Provider::approve(const net::Url& authorize) {
    std::lock_guard lock(mutex_);
    const std::string code = "code-" + std::to_string(++codes_issued_);
    // The address must carry a nonce, as the result is dereferenced unchecked. Codes run "code-1",
    // "code-2" and so on.
    codes_[code] = *auth::loopback::query_param(authorize, "nonce");
    return code;
}

std::string Provider::id_token(std::string_view sub, std::optional<std::string> nonce,
                               std::string_view name) const {
    json::Object claims;
    claims.insert_or_assign("iss", json::Value(issuer()));
    claims.insert_or_assign("sub", json::Value(sub));
    claims.insert_or_assign("aud", json::Value("launcher"));
    // Times are counted from start_secs and not from the test's clock, so a test that moves its
    // clock more than ten minutes on gets ID tokens that have already expired.
    claims.insert_or_assign("exp", json::Value(start_secs + 600));
    claims.insert_or_assign("iat", json::Value(start_secs));
    claims.insert_or_assign("name", json::Value(name));
    claims.insert_or_assign("email", json::Value("ada@example.com"));
    if (nonce) {
        claims.insert_or_assign("nonce", json::Value(*nonce));
    }
    return signer_.token(json::Value(std::move(claims)));
}

void Provider::handle(const core::testing::Request& request, core::testing::Response& response) {
    const std::string& path = request.path;
    if (path == "/.well-known/openid-configuration") {
        // Holds this request open until the test clears the flag, looking again every 20 ms.
        while (discovery_silent) {
            std::this_thread::sleep_for(20ms);
        }
        if (discovery_failures.load() > 0) {
            --discovery_failures;
            response.status = 500;
            return;
        }
        const std::string base = issuer();
        // The piece begins by closing the quote of jwks_uri and leaves its own value open. The
        // text after it starts with a closing quote, so the JSON is well formed with or without
        // the piece.
        const std::string revocation =
            with_revocation ? R"(","revocation_endpoint":")" + base + "/revoke" : "";
        response.set_content(R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base +
                                 R"(/authorize","token_endpoint":")" + base +
                                 R"(/token","jwks_uri":")" + base + "/jwks" + revocation +
                                 R"(","code_challenge_methods_supported":["S256"]})",
                             "application/json");
    } else if (path == "/jwks" && jwks_body) {
        response.set_content(*jwks_body, "application/json");
    } else if (path == "/jwks") {
        response.set_content(R"({"keys":[)" + json::write(signer_.jwk()) + "]}",
                             "application/json");
    } else if (path == "/auth/desktop" && desktop_body) {
        response.set_content(*desktop_body, "application/json");
    } else if (path == "/auth/desktop") {
        // The issuer here has one slash more than issuer(), and the scopes hold a number among the
        // strings, so a client that reads these settings meets both.
        response.set_content(R"({"issuer":")" + issuer() +
                                 R"(/","clientId":"launcher","scopes":["openid",7,"email"]})",
                             "application/json");
    } else if (path == "/token") {
        token(request.body, response);
    } else if (path == "/revoke") {
        while (revocation_silent) {
            std::this_thread::sleep_for(20ms);
        }
        response.status = 200;
    } else {
        response.status = 404;
    }
}

void Provider::token(const std::string& body, core::testing::Response& response) {
    // Held for the whole answer. id_token() is called below with it held and must not lock it
    // itself.
    std::lock_guard lock(mutex_);
    // Scripted answers go out in order, before the body is looked at, so a code in that request
    // stays valid and no refresh is counted. They are sent as text/html even when the text is
    // JSON.
    if (!token_script.empty()) {
        auto [status, text] = token_script.front();
        token_script.erase(token_script.begin());
        response.status = status;
        response.set_content(text, "text/html");
        return;
    }
    const auto grant = form_value(body, "grant_type");
    if (grant == "authorization_code") {
        auto it = codes_.find(form_value(body, "code").value_or(""));
        if (it == codes_.end()) {
            response.status = 400;
            response.set_content(R"({"error":"invalid_grant"})", "application/json");
            return;
        }
        // With no override the nonce remembered by approve() is used. An override that is set but
        // empty inside yields an empty nonce, and id_token() then omits the claim.
        const std::optional<std::string> nonce = nonce_override.value_or(it->second);
        // A code works once; sending it again gets invalid_grant.
        codes_.erase(it);
        response.set_content(R"({"access_token":")" + first_access_token +
                                 R"(","expires_in":3600,"refresh_token":"rt-1","id_token":")" +
                                 id_token("u1", nonce) + R"("})",
                             "application/json");
        return;
    }
    // Whatever is not a code exchange counts as a refresh. The code exchange gives "at-1" by
    // default, so the first refresh answers "at-2". The answer has no refresh_token, which leaves
    // the client to keep the one it has.
    ++refreshes_;
    const std::string n = std::to_string(refreshes_ + 1);
    std::string answer = R"({"access_token":"at-)" + n + "\"";
    // An empty value leaves the member out, while 0 is written as "expires_in":0; clients must
    // tell these apart.
    if (refresh_expires_in) {
        answer += R"(,"expires_in":)" + std::to_string(*refresh_expires_in);
    }
    if (refresh_with_id_token) {
        // The name differs from the default "Ada", so a test can see whether the refreshed profile
        // was taken over. A refresh has no nonce to repeat.
        answer += R"(,"id_token":")" + id_token(refresh_sub, std::nullopt, "Ada L") + "\"";
    }
    response.set_content(answer + "}", "application/json");
}

std::string visit(std::uint16_t port, const std::string& target) {
    return talk(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

Browser::~Browser() {
    // Destroying a thread that was not joined would terminate the process. The join waits until
    // the listener has closed each visit's connection.
    for (auto& thread : threads) {
        thread.join();
    }
}

auth::BrowserOpener Browser::opener() {
    // The opener points back at this Browser, which must outlive it. The lock covers both `opened`
    // and `threads`.
    return [this](std::string_view address) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        opened.emplace_back(address);
        if (answers) {
            auto url = *net::parse_url(address);
            auto redirect = *net::parse_url(*auth::loopback::query_param(url, "redirect_uri"));
            const std::string code = provider->approve(url);
            const std::string state = *auth::loopback::query_param(url, "state");
            // visit() blocks until the listener closes, so it runs apart from the caller, which
            // would otherwise be held inside the opener. The thread has its own copies and touches
            // nothing of the Browser.
            threads.emplace_back([port = *redirect.port, code, state] {
                visit(port, "/callback?code=" + code + "&state=" + state);
            });
        }
        return {};
    };
}

}  // namespace auth_testing
