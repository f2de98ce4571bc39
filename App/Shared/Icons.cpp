/*
 * Looks a symbol name up in a fixed table and turns its entry into an icon. Without a requested
 * colour the desktop theme is tried first; a colour, an entry with no theme name or a theme
 * lacking the icon leads to the entry's glyph being drawn on a transparent pixmap. A name outside
 * the table gives a null icon, not an error. Drawn icons are not cached here, so each call that
 * gets that far paints a new one.
 */
#include "App/Shared/Icons.h"

#include <map>
#include <string>

#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QApplication>

namespace Icons {

namespace {
// An empty `theme` means the symbol is always drawn. `glyph` is UTF-8 and must be filled in even
// beside a theme name, as it is what remains when the theme has no match.
struct Mapping {
    const char* theme;
    const char* glyph;
};

// Built on the first call and shared from then on. Glyphs may repeat: "stop.fill" and
// "stop.circle" look the same when drawn and differ only in their theme icon. Names must be
// unique, because the map keeps just one entry for a repeated key and reports nothing.
const std::map<std::string, Mapping>& table() {
    static const std::map<std::string, Mapping> t = {
        {"waveform", {"audio-x-generic", "\u223F"}},
        {"play.fill", {"media-playback-start", "\u25B6"}},
        {"pause.fill", {"media-playback-pause", "\u2016"}},
        {"stop.fill", {"media-playback-stop", "\u25A0"}},
        {"backward.end.fill", {"media-skip-backward", "\u21E4"}},
        {"metronome", {"", "\u2669"}},
        {"hand.tap", {"", "\u261D"}},
        {"minus.magnifyingglass", {"zoom-out", "\u2212"}},
        {"plus.magnifyingglass", {"zoom-in", "+"}},
        {"arrow.up.left.and.arrow.down.right", {"zoom-original", "\u2922"}},
        {"chart.bar.fill", {"", "\u2587"}},
        {"doc.on.doc", {"edit-copy", "\u2750"}},
        {"arrow.left.arrow.right.square", {"view-refresh", "\u21C4"}},
        {"externaldrive.connected.to.line.below", {"drive-removable-media", "\u23CF"}},
        {"exclamationmark.bubble", {"dialog-information", "!"}},
        {"stop.circle", {"process-stop", "\u25A0"}},
        {"arrow.clockwise", {"view-refresh", "\u21BB"}},
        {"magnifyingglass", {"edit-find", "\u2315"}},
        {"xmark.circle.fill", {"edit-clear", "\u2715"}},
        {"folder", {"folder", "\u25A1"}},
        {"folder.fill", {"folder-open", "\u25A0"}},
        {"square.and.pencil", {"document-edit", "\u270E"}},
        {"character.cursor.ibeam", {"edit-rename", "I"}},
        {"sidebar.right", {"view-right-pane", "\u25A5"}},
        {"plus", {"list-add", "+"}},
        {"music.note.list", {"", "\u266B"}},
        {"music.note", {"", "\u266A"}},
        {"doc.on.clipboard", {"edit-paste", "\u2750"}},
        {"star.fill", {"", "\u2605"}},
        {"checkmark.circle", {"", "\u2713"}},
        {"minus.circle", {"", "\u2296"}},
        {"info.circle", {"dialog-information", "i"}},
        {"circle.dashed", {"", "\u25CC"}},
        {"exclamationmark.triangle", {"", "\u26A0"}},
        {"exclamationmark.triangle.fill", {"", "\u26A0"}},
        {"questionmark.circle", {"", "?"}},
        {"xmark.octagon", {"", "\u2715"}},
        {"xmark.octagon.fill", {"", "\u2716"}},
        {"exclamationmark.circle", {"", "!"}},
        {"lock.fill", {"", "\u25A3"}},
        {"checkmark.circle.fill", {"", "\u2714"}},
        {"checkmark.seal.fill", {"", "\u2714"}},
        {"speedometer", {"", "\u23F1"}},
        {"clock", {"", "\u231A"}},
        {"waveform.circle", {"", "\u223F"}},
        {"waveform.path", {"", "\u223F"}},
        {"folder.badge.plus", {"folder-new", "+"}},
        {"exclamationmark.bubble.fill", {"dialog-warning", "!"}},
        {"wifi.exclamationmark", {"network-error", "\u26A0"}},
        {"lightbulb", {"", "\u2736"}},
        {"lightbulb.fill", {"", "\u2736"}},
        {"externaldrive", {"", "\u25AD"}},
        {"externaldrive.fill", {"drive-removable-media", "\u25AC"}},
        {"chevron.down", {"", "\u25BE"}},
        {"chevron.right", {"", "\u25B8"}},
        {"lock.shield.fill", {"security-high", "\u25A3"}},
        {"checkmark.shield", {"", "\u2713"}},
        {"exclamationmark.octagon.fill", {"", "\u2716"}},
        {"wand.and.stars", {"", "\u2726"}},
        {"largecircle.fill.circle", {"", "\u25C9"}},
        {"circle", {"", "\u25CB"}},
        // The Duplicates and Converter tabs.
        {"trash", {"user-trash", "\u2327"}},
        {"tray", {"", "\u2610"}},
        {"star", {"", "\u2606"}},
        {"eye", {"", "\u25C9"}},
        {"ellipsis", {"", "\u2026"}},
        {"waveform.path.ecg", {"", "\u223F"}},
        {"waveform.badge.magnifyingglass", {"", "\u2315"}},
    };
    return t;
}
} // namespace

QIcon symbol(const char* name, const QColor& color) {
    const auto& t = table();
    // The lookup builds a std::string from `name`, so it must not be null.
    auto it = t.find(name);
    if (it == t.end())
        return {};
    // A theme icon brings its own colours, so asking for a colour rules it out: "play.fill" alone
    // can come from the theme, but in red it is drawn.
    if (!color.isValid() && it->second.theme[0] != '\0') {
        QIcon themed = QIcon::fromTheme(QString::fromLatin1(it->second.theme));
        if (!themed.isNull())
            return themed;
    }
    // QIcon shrinks a pixmap for a smaller request but does not enlarge it, so these 32 pixels
    // limit the detail of a drawn symbol.
    QPixmap pixmap(32, 32);
    // A new pixmap's contents are undefined until filled; transparency lets the background show
    // around the glyph.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // Font and palette come from the application, so it must exist before a symbol is drawn.
    QFont font = QApplication::font();
    font.setPixelSize(24);
    font.setBold(true);
    painter.setFont(font);
    // The palette is read once, at drawing: an icon made before a switch of palette keeps its old
    // colour until it is requested again.
    painter.setPen(color.isValid() ? color : QApplication::palette().color(QPalette::WindowText));
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString::fromUtf8(it->second.glyph));
    return QIcon(pixmap);
}

} // namespace Icons
