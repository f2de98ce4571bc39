/*
 * Reads a key code such as "8A" and derives two colours from it. parse() splits the text into
 * number and letter, color() turns them into hue and brightness, and textColor() weighs the result
 * to choose black or white lettering. Text that parse() refuses carries on as the fallback gray,
 * so callers get a usable colour for any input.
 */
#include "App/Shared/CamelotColor.h"

#include <QTextBoundaryFinder>

namespace CamelotColor {

namespace {

// Line breaks are not blanks here, so "8A" followed by a newline is refused.
bool isBlank(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Optional sign then ASCII digits only, within a signed 64-bit range.
std::optional<long long> parseDecimal(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    int i = 0;
    bool negative = false;
    if (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) {
        negative = text[0] == QLatin1Char('-');
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    unsigned long long value = 0;
    // The negative range reaches one further than the positive one.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c.unicode() - '0');
        // Tested before multiplying, so the value cannot wrap. After 922337203685477580 a positive
        // number may still take the digit 7, but 8 lowers the bound to 922337203685477579 and is
        // refused.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // The magnitude of the smallest value does not fit a signed 64-bit integer, so it cannot be
    // cast and then negated like the others.
    if (negative)
        return value == 9223372036854775808ULL ? std::numeric_limits<long long>::min()
                                               : -static_cast<long long>(value);
    return static_cast<long long>(value);
}

} // namespace

// Case, outer blanks, a plus sign and leading zeros are accepted: " +08a" gives (8, false). A
// blank inside, as in "8 A", is not.
std::optional<std::pair<int, bool>> parse(const QString& text) {
    QString upper = text.toUpper();
    int start = 0;
    int end = upper.size();
    while (start < end && isBlank(upper[start]))
        ++start;
    while (end > start && isBlank(upper[end - 1]))
        --end;
    upper = upper.mid(start, end - start);
    if (upper.isEmpty())
        return std::nullopt;
    // The last user-perceived character, so that a combining mark after the letter spoils it.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, upper);
    finder.toEnd();
    const qsizetype lastEnd = finder.position();
    const qsizetype lastStart = finder.toPreviousBoundary();
    if (lastStart < 0)
        return std::nullopt;
    const QString last = upper.mid(lastStart, lastEnd - lastStart);
    if (last != QLatin1String("A") && last != QLatin1String("B"))
        return std::nullopt;
    const auto number = parseDecimal(upper.left(lastStart));
    if (!number || *number < 1 || *number > 12)
        return std::nullopt;
    return std::make_pair(static_cast<int>(*number), last == QLatin1String("B"));
}

QColor fallbackColor() {
    QColor gray(142, 142, 147);
    gray.setAlphaF(0.5f);
    return gray;
}

QColor color(const QString& camelot) {
    const auto parsed = parse(camelot);
    if (!parsed)
        return fallbackColor();
    // Number 5 falls on hue 0, red, since (5 + 7) % 12 is 0; number 8 gives 3 / 12, or 90 degrees.
    // The modulo keeps the hue below 1.
    const double hue = static_cast<double>((parsed->first + 7) % 12) / 12.0;
    return QColor::fromHsvF(static_cast<float>(hue), static_cast<float>(kSaturation),
                            static_cast<float>(parsed->second ? kBrightnessB : kBrightnessA), 1.0f);
}

QColor textColor(const QString& camelot) {
    const QColor rgb = color(camelot).toRgb();
    if (!rgb.isValid())
        return Qt::white;
    // The alpha is ignored: the fallback gray comes to about 0.56 and so gets white text.
    const double luminance = 0.299 * rgb.redF() + 0.587 * rgb.greenF() + 0.114 * rgb.blueF();
    return luminance > 0.6 ? QColor(Qt::black) : QColor(Qt::white);
}

} // namespace CamelotColor
