/*
 * Macros that unwrap a Result or Status and leave the enclosing function with its error on
 * failure.
 */
#pragma once
// Early return of an error from a Result, the way `?` would: QUILLON_TRY(auto x, f());

#define QUILLON_CAT2(a, b) a##b
// The extra level expands __LINE__ before pasting; pasted directly, the name would be
// try___LINE__.
#define QUILLON_CAT(a, b) QUILLON_CAT2(a, b)

// Expands to three statements, so it needs braces under an if.
#define QUILLON_TRY(lhs, expr)                                                   \
  auto QUILLON_CAT(try_, __LINE__) = (expr);                                     \
  if (!QUILLON_CAT(try_, __LINE__)) return QUILLON_CAT(try_, __LINE__).error();  \
  lhs = std::move(QUILLON_CAT(try_, __LINE__)).value()

#define QUILLON_CHECK(expr)                                                      \
  do {                                                                           \
    auto check_status = (expr);                                                  \
    if (!check_status) return check_status.error();                             \
  } while (false)
