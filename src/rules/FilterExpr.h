#pragma once
#include <QString>
#include <QtGlobal>
#include <vector>

namespace tarnwick {

// A tree of filter conditions: a reference to a named filter, or all / any / not of sub-expressions.
// A value type; equality and hashing are structural.
struct FilterExpr {
    enum class Kind { ref, all, any, not_ };

    Kind kind = Kind::all;
    QString name{};                     // the filter name of a `ref`
    std::vector<FilterExpr> members{};  // the members of `all` / `any`; exactly one for `not_`

    static FilterExpr ref(QString name) { return {Kind::ref, std::move(name), {}}; }
    static FilterExpr all(std::vector<FilterExpr> list) { return {Kind::all, {}, std::move(list)}; }
    static FilterExpr any(std::vector<FilterExpr> list) { return {Kind::any, {}, std::move(list)}; }
    static FilterExpr not_(FilterExpr operand) { return {Kind::not_, {}, {std::move(operand)}}; }

    // The single member of a `not_`.
    const FilterExpr& operand() const { return members.front(); }

    bool operator==(const FilterExpr&) const = default;
};

size_t qHash(const FilterExpr& expr, size_t seed = 0) noexcept;

}  // namespace tarnwick
