#include "relocation/FirefoxPrefs.h"

#include <limits>

namespace tarnwick::FirefoxPrefs {
namespace {

enum class Kind { user, fallback };

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

struct Statement {
    Kind kind = Kind::user;
    QString name;
    Value value;
};

class Reader {
public:
    explicit Reader(const QString& text) : text_(text), d_(text.constData()), n_(text.size()) {}

    bool atEnd()
    {
        skipSpace();
        return at_ >= n_;
    }

    // One statement; none when it does not parse, with the reader past the ";" that ends it.
    std::optional<Statement> statement()
    {
        const qsizetype start = at_;
        if (auto parsed = parseStatement())
            return parsed;
        at_ = start;
        const qsizetype end = text_.indexOf(u';', start);
        at_ = end < 0 ? n_ : end + 1;
        return std::nullopt;
    }

private:
    std::optional<Statement> parseStatement()
    {
        Statement statement;
        const QString keyword = identifier();
        if (keyword == QLatin1String("user_pref"))
            statement.kind = Kind::user;
        else if (keyword == QLatin1String("pref") || keyword == QLatin1String("sticky_pref"))
            statement.kind = Kind::fallback;
        else
            return std::nullopt;
        if (!take(u'('))
            return std::nullopt;
        const auto name = string();
        if (!name || !take(u','))
            return std::nullopt;
        statement.name = *name;
        const auto value = this->value();
        if (!value)
            return std::nullopt;
        statement.value = *value;
        // Default files may mark a pref "locked" or "sticky".
        while (take(u',')) {
            const QString attribute = identifier();
            if (attribute != QLatin1String("locked") && attribute != QLatin1String("sticky"))
                return std::nullopt;
        }
        if (!take(u')') || !take(u';'))
            return std::nullopt;
        return statement;
    }

    void skipSpace()
    {
        while (at_ < n_) {
            const QChar c = d_[at_];
            if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v') {
                ++at_;
            } else if (c == u'#' || startsAt(at_, "//")) {
                const qsizetype end = text_.indexOf(u'\n', at_);
                at_ = end < 0 ? n_ : end + 1;
            } else if (startsAt(at_, "/*")) {
                const qsizetype end = text_.indexOf(QLatin1String("*/"), at_ + 2);
                at_ = end < 0 ? n_ : end + 2;
            } else {
                return;
            }
        }
    }

    bool take(QChar c)
    {
        skipSpace();
        if (at_ < n_ && d_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    QString identifier()
    {
        skipSpace();
        const qsizetype start = at_;
        while (at_ < n_ && (d_[at_].isLetterOrNumber() || d_[at_] == u'_') && d_[at_].unicode() < 0x80)
            ++at_;
        return text_.mid(start, at_ - start);
    }

    std::optional<Value> value()
    {
        skipSpace();
        if (at_ >= n_)
            return std::nullopt;
        const QChar c = d_[at_];
        if (c == u'"' || c == u'\'') {
            if (auto text = string())
                return Value(*text);
            return std::nullopt;
        }
        if (c == u'+' || c == u'-' || (c >= u'0' && c <= u'9'))
            return integer();
        const QString word = identifier();
        if (word == QLatin1String("true"))
            return Value(true);
        if (word == QLatin1String("false"))
            return Value(false);
        return std::nullopt;
    }

    std::optional<Value> integer()
    {
        bool negative = false;
        if (d_[at_] == u'+' || d_[at_] == u'-')
            negative = d_[at_++] == u'-';
        qint64 number = 0;
        const qsizetype first = at_;
        while (at_ < n_ && d_[at_] >= u'0' && d_[at_] <= u'9') {
            number = number * 10 + (d_[at_++].unicode() - u'0');
            if (number > qint64(std::numeric_limits<int>::max()) + 1)
                return std::nullopt;
        }
        if (at_ == first)
            return std::nullopt;
        number = negative ? -number : number;
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
            return std::nullopt;
        return Value(int(number));
    }

    std::optional<uint> hexDigits(int count)
    {
        if (at_ + count > n_)
            return std::nullopt;
        uint value = 0;
        for (int i = 0; i < count; ++i) {
            const int digit = hexDigit(d_[at_ + i]);
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + uint(digit);
        }
        at_ += count;
        return value;
    }

    std::optional<QString> string()
    {
        skipSpace();
        if (at_ >= n_ || (d_[at_] != u'"' && d_[at_] != u'\''))
            return std::nullopt;
        const QChar quote = d_[at_++];
        QString out;
        while (at_ < n_) {
            // The plain run up to the next quote or escape, in one piece.
            const qsizetype run = at_;
            while (at_ < n_ && d_[at_] != quote && d_[at_] != u'\\')
                ++at_;
            out += QStringView(d_ + run, at_ - run);
            if (at_ >= n_)
                break;
            const QChar c = d_[at_++];
            if (c == quote)
                return out;
            if (at_ >= n_)
                return std::nullopt;
            const QChar e = d_[at_++];
            switch (e.unicode()) {
            case u'"':
            case u'\'':
            case u'\\': out += e; break;
            case u'n': out += u'\n'; break;
            case u'r': out += u'\r'; break;
            case u'x':
            case u'u': {
                const auto code = hexDigits(e == u'x' ? 2 : 4);
                if (!code || *code == 0)
                    return std::nullopt;
                out += QChar(char16_t(*code));
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    bool startsAt(qsizetype at, const char* marker) const
    {
        for (qsizetype i = 0; marker[i]; ++i)
            if (at + i >= n_ || d_[at + i] != QLatin1Char(marker[i]))
                return false;
        return true;
    }

    const QString& text_;
    // Read through the raw characters: a prefs.js of megabytes is read in one pass.
    const QChar* d_;
    qsizetype n_;
    qsizetype at_ = 0;
};

}  // namespace

QHash<QString, Value> parse(const QString& text)
{
    QHash<QString, Value> user, fallback;
    Reader reader(text);
    while (!reader.atEnd())
        if (auto statement = reader.statement())
            (statement->kind == Kind::user ? user : fallback).insert(statement->name, statement->value);
    for (auto it = user.cbegin(); it != user.cend(); ++it)
        fallback.insert(it.key(), it.value());
    return fallback;
}

std::optional<bool> boolValue(const QHash<QString, Value>& prefs, const QString& name)
{
    const auto it = prefs.constFind(name);
    if (it == prefs.cend() || !std::holds_alternative<bool>(*it))
        return std::nullopt;
    return std::get<bool>(*it);
}

std::optional<int> intValue(const QHash<QString, Value>& prefs, const QString& name)
{
    const auto it = prefs.constFind(name);
    if (it == prefs.cend() || !std::holds_alternative<int>(*it))
        return std::nullopt;
    return std::get<int>(*it);
}

std::optional<QString> textValue(const QHash<QString, Value>& prefs, const QString& name)
{
    const auto it = prefs.constFind(name);
    if (it == prefs.cend() || !std::holds_alternative<QString>(*it))
        return std::nullopt;
    return std::get<QString>(*it);
}

}  // namespace tarnwick::FirefoxPrefs
