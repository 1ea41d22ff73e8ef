// The only translation unit that includes Boost: Beast's HTTP parser, driven
// by RequestParser, with the checks it leaves to its user.
#include "http/request_parser.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

namespace kavex::http {
namespace {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Beast calls the on_*_impl hooks from inside put(), and they write straight into the owner's
// request_. A hook stops the parse by setting `ec`, which feed() turns into a Refusal through
// refusal_of(). The hooks are pure virtual in the base, so even those with nothing to do must be
// defined.
class RequestParser::Impl final : public beast_http::basic_parser<true> {
 public:
  Impl(RequestParser& owner) : owner_(owner) {
    header_limit(static_cast<std::uint32_t>(owner.settings_.max_header_bytes));
    body_limit(boost::none);  // checked here, against max_body_bytes
  }

  // The refusal for error `ec` met in `bytes`.
  Refusal refusal_of(const error_code& ec, std::string_view bytes) {
    // A hook's own refusal goes first: `ec` then holds only the bad_value that refuse() put there,
    // which says nothing of the status to answer.
    if (refused) return std::move(*refused);
    if (ec == beast_http::error::header_limit) {
      // A request line that does not end within the header budget is a
      // target over its limit.
      const std::string_view seen = bytes.substr(0, owner_.settings_.max_header_bytes);
      if (!saw_request_line && seen.find('\n') == std::string_view::npos) {
        return {414, fmt::format("The request target is longer than the limit of {} bytes", owner_.settings_.max_target_bytes)};
      }
      return {431, fmt::format("The request header is larger than the limit of {} bytes", owner_.settings_.max_header_bytes)};
    }
    // Beast can reject a length by itself, with `refused` unset; the client gets the same answer
    // as from on_field_impl().
    if (ec == beast_http::error::bad_content_length || ec == beast_http::error::multiple_content_length) {
      return {400, "Invalid Content-Length: one decimal length is allowed"};
    }
    if (ec == beast_http::error::bad_transfer_encoding) {
      return {400, "Content-Length and Transfer-Encoding cannot both be given"};
    }
    return {400, fmt::format("Malformed request: {}", ec.message())};
  }

  // Set by a hook that refuses the request.
  std::optional<Refusal> refused;
  bool saw_request_line = false;

 private:
  // Keeps the answer for refusal_of() and sets `ec`, because put() goes on parsing as long as a
  // hook leaves `ec` clear.
  void refuse(error_code& ec, int status, std::string message) {
    refused = Refusal{status, std::move(message)};
    ec = beast_http::error::bad_value;
  }

  void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code& ec) override {
    saw_request_line = true;
    if (target.size() > owner_.settings_.max_target_bytes) {
      return refuse(ec, 414, fmt::format("The request target is longer than the limit of {} bytes",
                                         owner_.settings_.max_target_bytes));
    }
    RequestHead& head = owner_.request_.head;
    // The views point into the bytes given to feed(), which the caller may drop afterwards, so the
    // head takes copies.
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = beast_http::error::bad_method;
  }

  void on_field_impl(beast_http::field name, boost::beast::string_view name_text, boost::beast::string_view value,
                     error_code& ec) override {
    RequestHead& head = owner_.request_.head;
    // Tested before the field is added: with a limit of 100, the hundredth field is kept and the
    // next one gets 431. Repeated names count each time.
    if (head.fields.size() >= owner_.settings_.max_header_fields) {
      return refuse(ec, 431, fmt::format("The request has more than {} header fields",
                                         owner_.settings_.max_header_fields));
    }
    const std::string_view text(value.data(), value.size());
    if (name == beast_http::field::content_length) {
      // One length, digits only: no sign, no list, no repetition (even of
      // the same value), so that no two readers of the request disagree.
      if (seen_length_ || text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
          })) {
        return refuse(ec, 400, "Invalid Content-Length: one decimal length is allowed");
      }
      seen_length_ = true;
    } else if (name == beast_http::field::transfer_encoding) {
      // The whole value must be this one word in any case: "Chunked" passes, "gzip, chunked" gets
      // 501.
      if (!equals_nocase(trimmed(text), "chunked")) {
        return refuse(ec, 501, fmt::format("Transfer-Encoding {} is not supported: only chunked is",
                                           std::string(text.substr(0, 100))));
      }
    } else if (name == beast_http::field::expect) {
      if (!equals_nocase(trimmed(text), "100-continue")) {
        ec = {};
      } else {
        head.expect_continue = true;
      }
    }
    // Fields interpreted above are stored as well, so RequestHead::field() finds them too.
    head.fields.emplace_back(std::string(name_text.data(), name_text.size()), std::string(text));
  }

  // Runs when all fields have been read, since the framing depends on them together. keep_alive()
  // also weighs the version: without a Connection field it is true for HTTP/1.1 and false for
  // HTTP/1.0.
  void on_header_impl(error_code&) override {
    RequestHead& head = owner_.request_.head;
    const auto length = content_length();
    if (length) head.content_length = *length;
    head.chunked = chunked();
    head.keep_alive = keep_alive();
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  // Whether `more` bytes still fit in the body.
  bool fits(std::uint64_t more) const {
    const uint64_t limit = owner_.settings_.max_body_bytes;
    const uint64_t have = owner_.request_.body.size();
    return more <= limit && have <= limit - more;
  }

  void too_long(error_code& ec) {
    refuse(ec, 413,
           fmt::format("The request body is larger than the limit of {} bytes", owner_.settings_.max_body_bytes));
  }

  // A piece that would pass the limit is refused whole, so the stored body never exceeds
  // max_body_bytes.
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (!fits(body.size())) {
      too_long(ec);
      return 0;
    }
    owner_.request_.body.append(body.data(), body.size());
    return body.size();
  }

  // Judges the size a chunk announces, so an oversized chunk is refused before its data is
  // gathered. The closing chunk of size 0 still fits in a full body.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override {
    if (!fits(size)) too_long(ec);
  }

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  RequestParser& owner_;
  bool seen_length_ = false;
};

// Only a reference to `settings` is kept, so the settings must outlive the parser. reset() also
// creates the first Impl.
RequestParser::RequestParser(const Settings& settings) : settings_(settings) { reset(); }

RequestParser::~RequestParser() = default;

void RequestParser::reset() {
  // Beast's parser has no reset: a new one takes the old one's place (its
  // memory kept from one request to the next).
  if (impl_) {
    std::destroy_at(impl_.get());
    std::construct_at(impl_.get(), *this);
  } else {
    impl_ = std::make_unique<Impl>(*this);
  }
  // After take() the request is moved from, and after a refusal it may be half filled; either way
  // the next one must start from a fresh value.
  request_ = Request();
  refusal_ = Refusal();
  state_ = State::kNeedMore;
  started_ = false;
}

// Calls put() until the head or the request is complete, the input runs out or an error comes.
// Bytes past the end of a request are left unconsumed, so a pipelined one stays with the caller.
// Outside kNeedMore it consumes nothing.
size_t RequestParser::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) return 0;
  if (!bytes.empty()) started_ = true;
  size_t used = 0;
  for (;;) {
    // Comes before the is_done() test: a request without a body is done as soon as its head is,
    // and the caller must still see kHead first. read_body() turns eager on, which keeps this
    // branch from being taken again.
    if (impl_->is_header_done() && !impl_->eager()) {
      state_ = State::kHead;
      break;
    }
    if (impl_->is_done()) {
      state_ = State::kDone;
      break;
    }
    // Tested after the two completion checks, so that a put() which used up the last byte still
    // has its result turned into a state.
    if (used == bytes.size()) break;
    error_code ec;
    const size_t n = impl_->put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // Not a failure: the element at hand is cut off. The caller keeps the unconsumed bytes and
    // passes them again with more behind them.
    if (ec == beast_http::error::need_more) break;
    if (ec) {
      state_ = State::kRefused;
      refusal_ = impl_->refusal_of(ec, bytes);
      break;
    }
    // Without progress or an error, another round would do the same again, so the loop ends here.
    if (n == 0) break;
  }
  return used;
}

void RequestParser::read_body() {
  if (state_ != State::kHead) return;
  impl_->eager(true);
  const auto& length = request_.head.content_length;
  // The length is only the client's claim, so memory is set aside for it only when it is within
  // the limit.
  if (length && *length <= settings_.max_body_bytes) request_.body.reserve(*length);
  // A request without a body, such as a plain GET, is complete already and goes to kDone without
  // another feed().
  state_ = impl_->is_done() ? State::kDone : State::kNeedMore;
}

}  // namespace kavex::http
