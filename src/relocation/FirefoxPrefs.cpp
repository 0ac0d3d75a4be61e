#include "relocation/FirefoxPrefs.h"

#include <algorithm>
#include <limits>
#include <vector>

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

// The text of a file's bytes, and where in it stand the bytes that were not UTF-8 (each as U+FFFD).
struct Decoded {
    QString text;
    std::vector<qsizetype> bad;
};

Decoded decodeMarkingBadBytes(QByteArrayView bytes)
{
    Decoded out;
    out.text.reserve(bytes.size());
    const auto byte = [&](qsizetype i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
    const auto continuation = [&](qsizetype i) { return (byte(i) & 0xC0) == 0x80; };
    // The length of the UTF-8 sequence at `i`, 0 when none starts there.
    const auto sequence = [&](qsizetype i) -> qsizetype {
        const unsigned lead = byte(i), second = byte(i + 1);
        if (lead < 0x80)
            return 1;
        if (lead >= 0xC2 && lead <= 0xDF)
            return continuation(i + 1) ? 2 : 0;
        if (lead >= 0xE0 && lead <= 0xEF) {
            const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                            : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                           : continuation(i + 1);
            return ok && continuation(i + 2) ? 3 : 0;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                            : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                           : continuation(i + 1);
            return ok && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        return 0;
    };
    // Valid runs are decoded whole; each bad byte becomes one U+FFFD whose place is kept.
    qsizetype run = 0, i = 0;
    while (i < bytes.size()) {
        const qsizetype length = sequence(i);
        if (length > 0) {
            i += length;
            continue;
        }
        out.text += QString::fromUtf8(bytes.sliced(run, i - run));
        out.bad.push_back(out.text.size());
        out.text += QChar(QChar::ReplacementCharacter);
        run = ++i;
    }
    out.text += QString::fromUtf8(bytes.sliced(run));
    return out;
}

class Reader {
public:
    explicit Reader(const QString& text) : text_(text), d_(text.constData()), n_(text.size()) {}

    qsizetype position() const { return at_; }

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
        skipStatement();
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

    // Past the next ";" that stands outside strings and comments: a ";" or a whole statement quoted in a
    // string of the broken one is part of that string.
    void skipStatement()
    {
        while (true) {
            skipSpace();
            if (at_ >= n_)
                return;
            const QChar c = d_[at_++];
            if (c == u';')
                return;
            if (c != u'"' && c != u'\'')
                continue;
            while (at_ < n_ && d_[at_] != c)
                at_ += d_[at_] == u'\\' ? 2 : 1;
            at_ = std::min(at_ + 1, n_);
        }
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

QHash<QString, Value> parseMarked(const QString& text, const std::vector<qsizetype>& bad)
{
    QHash<QString, Value> user, fallback;
    Reader reader(text);
    while (!reader.atEnd()) {
        const qsizetype start = reader.position();
        auto statement = reader.statement();
        if (!statement)
            continue;
        const auto firstBad = std::lower_bound(bad.begin(), bad.end(), start);
        if (firstBad != bad.end() && *firstBad < reader.position())
            statement->value = Unreadable{};
        (statement->kind == Kind::user ? user : fallback).insert(statement->name, statement->value);
    }
    for (auto it = user.cbegin(); it != user.cend(); ++it)
        fallback.insert(it.key(), it.value());
    return fallback;
}

}  // namespace

QHash<QString, Value> parse(const QString& text)
{
    return parseMarked(text, {});
}

QHash<QString, Value> parse(QByteArrayView bytes)
{
    const Decoded decoded = decodeMarkingBadBytes(bytes);
    return parseMarked(decoded.text, decoded.bad);
}

bool isUnreadable(const QHash<QString, Value>& prefs, const QString& name)
{
    const auto it = prefs.constFind(name);
    return it != prefs.cend() && std::holds_alternative<Unreadable>(*it);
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
