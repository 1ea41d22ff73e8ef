// Matching inside one chunk: chunks holding `$*` against literals and
// against each other.

#include <string_view>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"

namespace kavex {
namespace keyexpr_internal {

namespace {

// Whether the pieces between the `$*`s of [p, pe), which runs from the first
// `$*` to the end of the last one, occur in order in [w, we). Leftmost first
// never loses a match against a literal: an earlier end leaves more room to
// what follows. Out of line, so that patterns with one `$*` (the most) take
// no stack frame for it.
[[gnu::noinline]] bool pieces_in_order(const char* w, const char* we, const char* p, const char* pe) {
  for (const char* piece = p + 2; piece < pe - 2;) {
    const char* piece_end = piece;
    while (*piece_end != '$') ++piece_end;
    const std::string_view window(w, static_cast<size_t>(we - w));
    const size_t found = window.find(std::string_view(piece, static_cast<size_t>(piece_end - piece)));
    if (found == std::string_view::npos) return false;
    w += found + static_cast<size_t>(piece_end - piece);
    piece = piece_end + 2;
  }
  return true;
}

}  // namespace

bool literal_matches_pattern(const char* w, const char* we, const char* p, const char* pe) {
  // In a valid chunk every `$` starts a `$*` and no other `*` stands beside
  // one: the head ends at the first `$`, the tail starts after the last `*`.
  for (; *p != '$'; ++p, ++w) {
    if (w == we || *w != *p) return false;
  }
  for (; pe[-1] != '*'; --pe, --we) {
    if (we == w || we[-1] != pe[-1]) return false;
  }
  return pe - p == 2 || pieces_in_order(w, we, p, pe);
}

namespace {

bool is_lone_dollar_star(std::string_view c) { return c.size() == 2 && c[0] == '$'; }

}  // namespace

Tri star_dsl_intersect_bounded(std::string_view a, std::string_view b, int& budget) {
  while (!a.empty() && !b.empty()) {
    bool a_wild = a[0] == '$';
    bool b_wild = b[0] == '$';
    if (a_wild && b_wild) {
      if (a.size() == 2 || b.size() == 2) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = star_dsl_intersect_bounded(a.substr(2), b, budget);
      if (t != Tri::kFalse) return t;
      b.remove_prefix(2);
    } else if (a_wild) {
      if (a.size() == 2) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = star_dsl_intersect_bounded(a.substr(2), b, budget);
      if (t != Tri::kFalse) return t;
      b.remove_prefix(1);
    } else if (b_wild) {
      if (b.size() == 2) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = star_dsl_intersect_bounded(a, b.substr(2), budget);
      if (t != Tri::kFalse) return t;
      a.remove_prefix(1);
    } else {
      if (a[0] != b[0]) return Tri::kFalse;
      a.remove_prefix(1);
      b.remove_prefix(1);
    }
  }
  bool meet = (a.empty() && b.empty()) || is_lone_dollar_star(a) || is_lone_dollar_star(b);
  return meet ? Tri::kTrue : Tri::kFalse;
}

// With `$*` on both sides any literal middles fit between the two heads and
// the two tails, so only those must agree: one head a prefix of the other,
// one tail a suffix of the other.
bool star_dsl_intersect_closed(std::string_view a, std::string_view b) {
  bool a_wild = has_dollar(a);
  bool b_wild = has_dollar(b);
  if (!a_wild && !b_wild) return a == b;
  if (!a_wild) return literal_matches_pattern(a, b);
  if (!b_wild) return literal_matches_pattern(b, a);
  std::string_view head_a = a.substr(0, a.find('$'));
  std::string_view head_b = b.substr(0, b.find('$'));
  std::string_view tail_a = a.substr(a.rfind('*') + 1);
  std::string_view tail_b = b.substr(b.rfind('*') + 1);
  bool heads = head_a.size() <= head_b.size() ? head_b.starts_with(head_a) : head_a.starts_with(head_b);
  bool tails = tail_a.size() <= tail_b.size() ? tail_b.ends_with(tail_a) : tail_a.ends_with(tail_b);
  return heads && tails;
}

}  // namespace keyexpr_internal

bool star_dsl_intersect(std::string_view a, std::string_view b) {
  using keyexpr_internal::Tri;
  int budget = keyexpr_internal::kBranchBudget;
  Tri t = keyexpr_internal::star_dsl_intersect_bounded(a, b, budget);
  if (t != Tri::kUnknown) return t == Tri::kTrue;
  return keyexpr_internal::star_dsl_intersect_closed(a, b);
}

}  // namespace kavex
