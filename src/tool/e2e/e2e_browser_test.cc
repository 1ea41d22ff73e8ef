// The page `serve` answers at "/", used in headless Chromium as a person
// would: list keys a page at a time (by prefix or key expression, with their
// count), open a value, put and delete a key, and read the messages of
// refused requests. With KAVEX_BROWSER_SCREENS=DIR, each state a test checks
// is also saved as DIR/<test>-<state>.png.
#include <gmock/gmock.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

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

  // The page as shown now, saved as the state `name` when screens are asked
  // for.
  void snap(const std::string& name) {
    const char* dir = std::getenv("KAVEX_BROWSER_SCREENS");
    if (dir == nullptr) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::create_directories(dir);
    browser_->screenshot(std::filesystem::path(dir) / (std::string(test->name()) + "-" + name + ".png"));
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
  ASSERT_TRUE(message_becomes("3 keys")) << message();
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(shown("details"), nullptr);
  EXPECT_EQ(shown("more-panel"), nullptr);

  browser_->type("#filter", "demo");
  browser_->click("#browse");
  ASSERT_TRUE(message_becomes("2 keys match demo$*/**")) << message();
  EXPECT_EQ(rows(), json::parse(R"([["demo/a", "2026-12-20T11:13:40.500000000Z", "default"],
                                    ["demo/b/c", "2026-12-20T11:13:41.000000000Z", "default"]])"));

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

  // Delete asks first, naming the key: kept, nothing is sent.
  open_key("demo/new key");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('detail-key').innerText === 'demo/new key'"));
  browser_->click("#delete");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('confirm-delete').getClientRects().length > 0"));
  EXPECT_EQ(shown("confirm-delete"), "Delete demo/new key? Delete Keep it");
  EXPECT_EQ(shown("delete"), nullptr);
  snap("delete-asks");
  browser_->click("#delete-no");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('delete').getClientRects().length > 0"));
  EXPECT_EQ(shown("confirm-delete"), nullptr);
  EXPECT_EQ(shown("detail-key"), "demo/new key");
  EXPECT_EQ(get("/demo/new%20key").size(), 1u);
  EXPECT_THAT(rows()[2][1].get<std::string>(), ::testing::Not(::testing::EndsWith(" (deleted)")));

  // Confirmed, the key leaves the service, and the list shows its deletion
  // marker (listed until the collection removes it) as deleted.
  browser_->click("#delete");
  browser_->click("#delete-yes");
  ASSERT_TRUE(message_becomes("Removed: demo/new key")) << message();
  ASSERT_EQ(rows().size(), 3u);
  EXPECT_EQ(rows()[2][0], "demo/new key");
  EXPECT_THAT(rows()[2][1].get<std::string>(), ::testing::EndsWith(" (deleted)"));
  EXPECT_EQ(shown("details"), nullptr);
  EXPECT_EQ(get("/demo/new%20key"), json::array());
  // Opened, it says it holds no value.
  open_key("demo/new key");
  ASSERT_TRUE(message_becomes("demo/new key holds no value (deleted)")) << message();
  EXPECT_EQ(shown("details"), nullptr);
}

// A value is shown as text when it reads as text, else as hex with its
// size: bytes that are not valid UTF-8, an encoding of pictures (or sound,
// video, fonts), or bytes without an encoding of text holding control
// characters.
TEST_F(BrowserPageE2eTest, BinaryValuesAreShownAsHexWithTheirSize) {
  const auto hex_line = [](const std::string& offset, const std::string& hex, const std::string& ascii) {
    return fmt::format("{}  {:<47}  |{}|", offset, hex, ascii);
  };
  std::string big(5000, '\x01');
  big[0] = 'Z';
  const struct {
    std::string key, value, type;
    std::string shown, size;
    bool hex;
  } cases[] = {
      {"bin/not-utf8", std::string("ab\xff\x00", 4), "text/plain", hex_line("00000000", "61 62 ff 00", "ab.."),
       "4 bytes, shown as hex: not valid UTF-8 text", true},
      {"bin/declared", "PK\x03\x04" "0123456789abcdefXY", "application/octet-stream",
       hex_line("00000000", "50 4b 03 04 30 31 32 33 34 35 36 37 38 39 61 62", "PK..0123456789ab") + "\n" +
           hex_line("00000010", "63 64 65 66 58 59", "cdefXY"),
       "22 bytes, shown as hex: bytes holding control characters", true},
      {"bin/words", "plain words\n", "application/octet-stream", "plain words\n", "12 bytes", false},
      {"bin/text", "h\xc3\xa9llo", "text/plain", "h\xc3\xa9llo", "6 bytes", false},
      {"bin/big", big, "image/png", "", "5000 bytes, shown as hex: its encoding says bytes", true},
  };
  for (const auto& c : cases) put("/" + c.key, c.value, c.type);
  browser_->navigate(url());
  ASSERT_TRUE(message_becomes("5 keys")) << message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    open_key(c.key);
    ASSERT_TRUE(browser_->wait_for("document.getElementById('detail-key').innerText === " + json(c.key).dump()));
    EXPECT_EQ(shown("detail-size"), c.size);
    EXPECT_EQ(browser_->eval("document.getElementById('value').className"), c.hex ? "hex" : "");
    if (!c.shown.empty()) {
      EXPECT_EQ(shown("value"), c.shown);
    }
    browser_->eval("window.scrollTo(0, 0)");
    snap(c.key.substr(4));
  }
  // A large value: the first 4096 bytes, 256 lines, and what is left out.
  const std::string text = shown("value").get<std::string>();
  std::string first_row = "5a";
  for (int i = 1; i < 16; ++i) first_row += " 01";
  EXPECT_THAT(text, ::testing::StartsWith(hex_line("00000000", first_row, "Z...............")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 256);
  EXPECT_THAT(text, ::testing::EndsWith("\n… the first 4096 of 5000 bytes shown"));
}

// The opened key is in the page's address: a link to it opens it, and
// opening another key, or going back, follows.
TEST_F(BrowserPageE2eTest, TheKeyIsInTheAddress) {
  put("/some/key", "linked", "text/plain");
  put("/a key/%C3%BC", "spaced", "text/plain");
  const auto opened = [&](const std::string& key) {
    return browser_->wait_for("document.getElementById('detail-key').innerText === " + json(key).dump());
  };
  browser_->navigate(url() + "#some/key");
  ASSERT_TRUE(opened("some/key"));
  EXPECT_EQ(shown("value"), "linked");
  snap("link");

  open_key("a key/\xc3\xbc");
  ASSERT_TRUE(opened("a key/\xc3\xbc"));
  EXPECT_EQ(browser_->eval("location.hash"), "#a%20key/%C3%BC");
  EXPECT_EQ(shown("value"), "spaced");
  browser_->eval("history.back()");
  ASSERT_TRUE(opened("some/key"));
  EXPECT_EQ(browser_->eval("location.hash"), "#some/key");

  // A link to a key with a space and a non-ASCII letter, opened anew.
  browser_->navigate("about:blank");
  browser_->navigate(url() + "#a%20key/%C3%BC");
  ASSERT_TRUE(opened("a key/\xc3\xbc"));
  EXPECT_EQ(shown("value"), "spaced");
  // Deleted, the key leaves the address.
  browser_->click("#delete");
  browser_->click("#delete-yes");
  ASSERT_TRUE(message_becomes("Removed: a key/\xc3\xbc")) << message();
  EXPECT_EQ(browser_->eval("location.hash"), "");
}

TEST_F(BrowserPageE2eTest, RefusalsAndEmptyPrefixesAreShown) {
  browser_->navigate(url());
  ASSERT_TRUE(message_becomes("0 keys")) << message();
  EXPECT_EQ(shown("token-form"), nullptr);
  EXPECT_EQ(shown("no-keys"), "No key matches.");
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

  browser_->type("#filter", "nothing/here");
  browser_->click("#browse");
  EXPECT_TRUE(message_becomes("0 keys match nothing/here$*/**")) << message();
}

// A store of 5 000 keys is listed a page of 100 at a time, with its count:
// the first page, the next one below it, a prefix that ends inside a chunk,
// a key expression, a filter the service refuses (which replaces the
// listing), and a value fetched when its key is opened.
TEST_F(BrowserPageE2eTest, AStoreOf5000KeysIsListedInPages) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) {
    lines += json({{"key", fmt::format("big/{:04}", i)}, {"value", "v" + std::to_string(i)},
                   {"timestamp", {{"time", 5}, {"id", "1"}}}})
                 .dump() +
             "\n";
  }
  lines += R"({"key": "app/users/ann", "value": "Ann", "timestamp": {"time": 5, "id": "1"}})" "\n";
  lines += R"({"key": "app/us", "value": "us", "timestamp": {"time": 5, "id": "1"}})" "\n";
  const auto imported = http_->Post("/@import", lines, "application/x-ndjson");
  ASSERT_TRUE(imported);
  ASSERT_EQ(json::parse(imported->body)["stored"], 5002) << imported->body;
  const auto first_key = [&] { return rows()[0][0]; };

  browser_->navigate(url());
  ASSERT_TRUE(message_becomes("5002 keys; showing 100")) << message();
  EXPECT_EQ(rows().size(), 100u);
  EXPECT_EQ(first_key(), "app/us");
  EXPECT_EQ(rows()[99][0], "big/0097");
  EXPECT_NE(shown("more-panel"), nullptr);
  snap("first-page");

  browser_->click("#more");
  ASSERT_TRUE(message_becomes("5002 keys; showing 200")) << message();
  ASSERT_EQ(rows().size(), 200u);
  EXPECT_EQ(rows()[100][0], "big/0098");
  EXPECT_EQ(rows()[199][0], "big/0197");
  EXPECT_EQ(shown("more-status"), "200 of 5002 shown");
  browser_->eval("document.getElementById('more').scrollIntoView()");
  snap("more");

  const struct {
    std::string filter, message;
    std::vector<std::string> keys;  // the first keys listed
    bool more;                      // whether "More keys" is offered
  } filters[] = {
      {"app/us", "2 keys match app/us$*/**", {"app/us", "app/users/ann"}, false},
      {"app/", "2 keys match app/**", {"app/us", "app/users/ann"}, false},
      {"big/00$*", "100 keys match big/00$*", {"big/0000", "big/0001"}, false},
      {"big/*", "5000 keys match big/*; showing 100", {"big/0000", "big/0001"}, true},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.filter);
    browser_->type("#filter", f.filter);
    browser_->click("#browse");
    ASSERT_TRUE(message_becomes(f.message)) << message();
    const json listed = rows();
    ASSERT_GE(listed.size(), f.keys.size());
    for (size_t i = 0; i < f.keys.size(); ++i) EXPECT_EQ(listed[i][0], f.keys[i]);
    EXPECT_EQ(shown("more-panel") != nullptr, f.more);
  }
  browser_->type("#filter", "app/us");
  browser_->click("#browse");
  ASSERT_TRUE(message_becomes("2 keys match app/us$*/**")) << message();
  snap("prefix");

  // A refused filter: its error replaces the listing.
  browser_->type("#filter", "big//x");
  browser_->click("#browse");
  ASSERT_TRUE(message_becomes(
      "Invalid Key Expr `big//x$*/**`: empty chunks are forbidden, as well as leading and trailing slashes"))
      << message();
  EXPECT_EQ(browser_->eval("document.getElementById('message').className"), "error");
  EXPECT_EQ(shown("keys"), nullptr);
  EXPECT_EQ(shown("more-panel"), nullptr);
  EXPECT_EQ(browser_->eval("document.querySelectorAll('#key-rows tr').length"), 0);
  snap("refused");

  // A value is fetched when its key is opened.
  browser_->eval("document.getElementById('filter').value = ''");
  browser_->click("#browse");
  ASSERT_TRUE(message_becomes("5002 keys; showing 100")) << message();
  open_key("app/users/ann");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('detail-key').innerText === 'app/users/ann'"));
  EXPECT_EQ(shown("value"), "Ann");
  browser_->eval("window.scrollTo(0, 0)");
  snap("value");
}

// The keys as a tree of chunks: each level one chunk deep, a chunk with
// keys below it opening its own chunks, one where a key ends its value.
TEST_F(BrowserPageE2eTest, KeysAreBrowsedAsATreeOfChunks) {
  for (const char* key : {"app/users/ann", "app/users/bob", "app/us", "app/us-east", "app/x", "other/y"}) {
    put(std::string("/") + key, key, "text/plain");
  }
  for (int i = 0; i < 300; ++i) put(fmt::format("/app/users/many/{:03}", i), "m", "text/plain");
  // Below odd/, past where a subtree is taken to end (U+10FFFF): walked.
  put("/odd/%F4%8F%BF%BF/z", "z", "text/plain");
  const auto items = [&] {
    return browser_->eval("[...document.querySelectorAll('#tree-items button')].map(b => b.innerText)");
  };
  const auto click_item = [&](const std::string& text) {
    const auto index = items().get<std::vector<std::string>>();
    const auto at = std::find(index.begin(), index.end(), text);
    ASSERT_NE(at, index.end()) << text;
    browser_->click("#tree-items li:nth-child(" + std::to_string(at - index.begin() + 1) + ") button");
  };
  const auto title_becomes = [&](const std::string& title) {
    return browser_->wait_for("document.getElementById('tree-title').innerText === " + json(title).dump());
  };
  browser_->navigate(url());
  ASSERT_TRUE(message_becomes("307 keys; showing 100")) << message();
  browser_->click("#tree");
  ASSERT_TRUE(title_becomes("Chunks")) << shown("tree-title");
  EXPECT_EQ(items(), json::parse(R"(["app/", "odd/", "other/"])"));
  EXPECT_EQ(shown("tree-status"), "3 chunks");

  click_item("app/");
  ASSERT_TRUE(title_becomes("Chunks below app/"));
  // "us" is a key and has keys below it; "us-east" sorts between them.
  EXPECT_EQ(items(), json::parse(R"(["..", "us", "us-east", "users/", "x"])"));
  // A chunk's subtree costs one request, not one per key in it: ann, bob,
  // many/000 (then past many/'s 300 keys), and the end.
  browser_->eval("window.requests = 0; const fetched = window.fetch;"
                 " window.fetch = (...a) => { ++window.requests; return fetched(...a); }");
  click_item("users/");
  ASSERT_TRUE(title_becomes("Chunks below app/users/"));
  EXPECT_EQ(items(), json::parse(R"(["..", "ann", "bob", "many/"])"));
  EXPECT_EQ(browser_->eval("window.requests"), 4);
  snap("tree");
  click_item("many/");
  ASSERT_TRUE(title_becomes("Chunks below app/users/many/"));
  EXPECT_EQ(items().size(), 101u);
  EXPECT_EQ(shown("tree-status"), "100 chunks (the first 100)");

  browser_->type("#filter", "app/users");
  browser_->click("#tree");
  ASSERT_TRUE(title_becomes("Chunks below app/users/"));
  click_item("ann");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('detail-key').innerText === 'app/users/ann'"));
  EXPECT_EQ(shown("value"), "app/users/ann");
  click_item("..");
  ASSERT_TRUE(title_becomes("Chunks below app/"));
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
  ASSERT_TRUE(message_becomes("1 key")) << message();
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
