// Early-return helpers for std::expected results.
#pragma once

#include <expected>
#include <utility>

// QV_TRY(auto x, expr): evaluates expr (a std::expected); on error returns the error from the
// enclosing function, otherwise binds the value. QV_TRY_VOID(expr) for expected<void, E>.
// QV_CO_TRY / QV_CO_TRY_VOID do the same with co_return inside coroutines.
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

#define QV_TRY(decl, expr) QV_TRY_IMPL(QV_CONCAT(qv_try_, __LINE__), decl, expr, return)
#define QV_CO_TRY(decl, expr) QV_TRY_IMPL(QV_CONCAT(qv_try_, __LINE__), decl, expr, co_return)
#define QV_TRY_IMPL(tmp, decl, expr, ret)                  \
  auto tmp = (expr);                                       \
  if (!tmp.has_value()) ret std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

#define QV_TRY_VOID(expr) QV_TRY_VOID_IMPL(QV_CONCAT(qv_try_, __LINE__), expr, return)
#define QV_CO_TRY_VOID(expr) QV_TRY_VOID_IMPL(QV_CONCAT(qv_try_, __LINE__), expr, co_return)
#define QV_TRY_VOID_IMPL(tmp, expr, ret)                   \
  do {                                                     \
    auto tmp = (expr);                                     \
    if (!tmp.has_value()) ret std::unexpected(std::move(tmp).error()); \
  } while (false)
