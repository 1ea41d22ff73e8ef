// The page `serve` answers at "/", used in headless Chromium as a person
// would: browse keys by prefix, open a value, put and delete a key, and read
// the messages of refused requests.
#include <gmock/gmock.h>
#include <httplib.h>

#include <cstdlib>

#include "tool/testing/cdp_testing.h"
#include "tool/testing/e2e_fixture.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

class BrowserPageE2eTest : public HostE2eTest {
 protected:
  void SetUp() override {
    HostE2eTest::SetUp();
    chromium_ = find_chromium();
    // CI installs it (scripts/setup.sh): a missing browser is a failure, not
    // a reason to skip.
    ASSERT_TRUE(chromium_.has_value()) << "Chromium is not installed (apt-get install chromium)";
    served_ = serve(serve_arguments());
    ASSERT_GT(served_.port, 0);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", served_.port);
    std::filesystem::create_directories(dir_ / "profile");
    // A foreign name that leads to this machine, as a rebinding attack's
    // does.
    browser_ = std::make_unique<Browser>(*chromium_, dir_ / "profile",
                                         std::vector<std::string>{"--host-resolver-rules=MAP "
                                                                  "rebind.attacker.example 127.0.0.1"});
  }
  // What `serve` is started with.
  virtual std::vector<std::string> serve_arguments() { return {}; }
  void TearDown() override {
    if (browser_ && std::getenv("KAVEX_BROWSER_SCREENSHOT") != nullptr) {
      browser_->screenshot(std::getenv("KAVEX_BROWSER_SCREENSHOT"));
    }
    browser_.reset();
    HostE2eTest::TearDown();
  }

  void put(const std::string& target, const std::string& body, const std::string& type) {
    const auto res = http_->Put(target, body, type);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  json get(const std::string& target) {
    const auto res = http_->Get(target);
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body);
  }

  // The text of the element with `id` as shown, or null when it is not shown.
  json shown(const std::string& id) {
    return browser_->eval("(() => { const e = document.getElementById(" + json(id).dump() +
                          "); return e && e.getClientRects().length > 0 ? e.innerText : null; })()");
  }
  // The key list as shown: each row's cells.
  json rows() {
    return browser_->eval(
        "document.getElementById('keys').getClientRects().length === 0 ? [] :"
        " [...document.querySelectorAll('#key-rows tr')].map(r => [...r.cells].map(c => c.innerText))");
  }
  // Waits until the status line reads `text`; false if it never does.
  bool message_becomes(const std::string& text) {
    return browser_->wait_for("document.getElementById('message').innerText === " + json(text).dump());
  }
  std::string message() { return shown("message").get<std::string>(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(served_.port) + "/"; }
  // A click on the key's button in the list.
  void open_key(const std::string& key) {
    const auto index = browser_->eval("[...document.querySelectorAll('#key-rows button')].findIndex(b => b.innerText === " +
                                      json(key).dump() + ")");
    ASSERT_GE(index.get<int>(), 0) << key << " is not listed";
    browser_->click("#key-rows tr:nth-child(" + std::to_string(index.get<int>() + 1) + ") button");
  }

  std::optional<std::filesystem::path> chromium_;
  Served served_;
  std::unique_ptr<httplib::Client> http_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(BrowserPageE2eTest, BrowseShowPutDelete) {
  put("/demo/a?timestamp=2026-12-20T11:13:40.5Z/2a", "hello <b>world</b>", "text/plain");
  put("/demo/b/c?timestamp=2026-12-20T11:13:41Z", "{\"n\": 1}", "application/json");
  put("/other/x", "elsewhere", "text/plain");

  browser_->navigate(url());
  EXPECT_EQ(browser_->eval("document.title"), "kavex-host");
  ASSERT_TRUE(message_becomes("3 keys below the root")) << message();
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(shown("details"), nullptr);

  browser_->type("#prefix", "demo");
  browser_->click("#browse");
  ASSERT_TRUE(message_becomes("2 keys below demo")) << message();
  EXPECT_EQ(rows(), json::parse(R"([["demo/a", "text/plain", "2026-12-20T11:13:40.500000000Z"],
                                    ["demo/b/c", "application/json", "2026-12-20T11:13:41.000000000Z"]])"));

  // The value as a person reads it: the markup in it is text.
  open_key("demo/a");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('details').getClientRects().length > 0"));
  EXPECT_EQ(shown("detail-key"), "demo/a");
  EXPECT_EQ(shown("value"), "hello <b>world</b>");
  EXPECT_EQ(browser_->eval("document.querySelector('#value b')"), nullptr);
  EXPECT_EQ(shown("detail-encoding"), "text/plain (code 3)");
  EXPECT_EQ(shown("detail-timestamp"), "2026-12-20T11:13:40.500000000Z");
  const json stored = get("/demo/a")[0]["timestamp"];
  EXPECT_EQ(shown("detail-time"), std::to_string(stored["time"].get<uint64_t>()) + " / 2a");

  // Put through the form: the service holds what was typed.
  browser_->type("#put-key", "demo/new key");
  browser_->eval("document.getElementById('put-encoding').value = 'application/json'");
  browser_->type("#put-value", "{\"typed\": true}");
  browser_->click("#put");
  ASSERT_TRUE(message_becomes("Stored: demo/new key")) << message();
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#key-rows tr').length === 3"));
  EXPECT_EQ(rows()[2][0], "demo/new key");
  const json created = get("/demo/new%20key");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["value"], "{\"typed\": true}");
  EXPECT_EQ(created[0]["encoding"]["mime"], "application/json");

  // Delete the shown key: it leaves the list and the service.
  open_key("demo/new key");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('detail-key').innerText === 'demo/new key'"));
  browser_->click("#delete");
  ASSERT_TRUE(message_becomes("Removed: demo/new key")) << message();
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(shown("details"), nullptr);
  EXPECT_EQ(get("/demo/new%20key"), json::array());
}

TEST_F(BrowserPageE2eTest, RefusalsAndEmptyPrefixesAreShown) {
  browser_->navigate(url());
  ASSERT_TRUE(message_becomes("0 keys below the root")) << message();
  EXPECT_EQ(shown("token-form"), nullptr);
  EXPECT_EQ(shown("no-keys"), "No key below this prefix.");
  EXPECT_EQ(shown("keys"), nullptr);

  const struct {
    std::string key;
    std::string message;
  } refused[] = {
      {"demo//bad", "Invalid Key Expr `demo//bad`: empty chunks are forbidden, as well as leading and trailing slashes"},
      {"demo/*", "Key expression demo/* has wildcards: PUT needs a single key"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.key);
    browser_->type("#put-key", r.key);
    browser_->type("#put-value", "x");
    browser_->click("#put");
    EXPECT_TRUE(message_becomes(r.message)) << message();
    EXPECT_EQ(browser_->eval("document.getElementById('message').className"), "error");
  }
  EXPECT_EQ(get("/**"), json::array());

  browser_->type("#prefix", "nothing/here");
  browser_->click("#browse");
  EXPECT_TRUE(message_becomes("0 keys below nothing/here")) << message();
}

TEST_F(BrowserPageE2eTest, APageUnderAForeignNameReadsNothing) {
  put("/demo/a", "secret", "text/plain");
  browser_->navigate("http://rebind.attacker.example:" + std::to_string(served_.port) + "/");
  ASSERT_TRUE(browser_->wait_for("document.readyState === 'complete'"));
  const json text = browser_->eval("document.body.innerText");
  EXPECT_THAT(text.get<std::string>(), ::testing::HasSubstr("is not a name of this service")) << text;
  EXPECT_EQ(browser_->eval("document.getElementById('keys')"), nullptr);
  // Its script reads nothing either.
  const json read = browser_->eval(
      "fetch('/demo/**').then(r => r.status + ' ' + r.headers.get('Content-Type')).catch(e => 'failed')");
  EXPECT_EQ(read, "421 application/json");
}

// The service asks for a bearer token: the page asks the person for one.
class TokenPageE2eTest : public BrowserPageE2eTest {
 protected:
  std::vector<std::string> serve_arguments() override {
    // printf %s w-secret | sha256sum
    const auto auth = write_file("tokens", "write 90d69e968ead0b001bf76513a78e28b5533c4aa1baee660698fae819a1e823cb\n");
    return {"--auth-file", auth.string()};
  }
};

TEST_F(TokenPageE2eTest, ThePageAsksForAToken) {
  http_->set_bearer_token_auth("w-secret");
  put("/demo/a", "hello", "text/plain");
  browser_->navigate(url());
  ASSERT_TRUE(message_becomes("The request has no bearer token (Authorization: Bearer TOKEN)")) << message();
  EXPECT_EQ(shown("keys"), nullptr);
  ASSERT_NE(shown("token-form"), nullptr);

  browser_->type("#token", "wrong");
  browser_->click("#use-token");
  ASSERT_TRUE(message_becomes("The bearer token is not one the service takes (unknown, removed or expired)"))
      << message();
  browser_->type("#token", "w-secret");
  browser_->click("#use-token");
  ASSERT_TRUE(message_becomes("1 key below the root")) << message();
  EXPECT_EQ(shown("token-form"), nullptr);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0][0], "demo/a");
  // Writes carry it too.
  browser_->type("#put-key", "demo/b");
  browser_->type("#put-value", "typed");
  browser_->click("#put");
  ASSERT_TRUE(message_becomes("Stored: demo/b")) << message();
  EXPECT_EQ(get("/demo/b")[0]["value"], "typed");
}

}  // namespace
}  // namespace kavex::tool::testing
