/*
 * Answers a screen reader's questions about the main window and the lyrics. Qt calls the factory
 * windowInterfaces() for an object, and it returns an interface for the bar, the lyrics view or a
 * label sitting directly in the main window; for other objects it returns null, so Qt goes on to
 * its other factories. The interfaces that carry text share ReadOnlyText, which works out its
 * answers from content(), fetched anew at each question. The two makeAccessible() functions run
 * once the controls exist: one sets spoken names, the other turns the lyrics view's signals into
 * accessibility events.
 */
#include "accessibility.h"

#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"
#include "frmmain.h"
#include "gauge.h"
#include "lyricsview.h"
#include "progress.h"

#include <QAccessibleWidget>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <memory>

namespace {

// The bar as a read-only progress bar on its own scale of 0 to 1000.
class AccessibleGauge : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit AccessibleGauge(Gauge* gauge) : QAccessibleWidget(gauge, QAccessible::ProgressBar) {}

    // The value interface is a second base class, so its address differs from that of the object.
    // The cast to that base has to happen here, since the caller gets a bare void* and can no
    // longer adjust it.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        // As the percentage label shows it: the bar's scale is tenths of a percent.
        if (t == QAccessible::Value)
            return PercentCaption(static_cast<qint32>(gauge()->value()),
                                  static_cast<qint32>(Gauge::Max), QLocale());
        return QAccessibleWidget::text(t);
    }

    // The raw number on the bar's scale, whereas text() gives the same value as a spoken
    // percentage. Both read the gauge at the time of the call, so nothing has to be kept in step.
    QVariant currentValue() const override { return gauge()->value(); }
    void setCurrentValue(const QVariant&) override {} // the bar follows the track alone
    QVariant maximumValue() const override { return Gauge::Max; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }

private:
    // The static cast holds because the constructor accepts nothing but a Gauge.
    Gauge* gauge() const { return static_cast<Gauge*>(widget()); }
};

// Read-only text as a screen reader reads it: whole, or a character, word, sentence or line
// at a time. Lines end at the line breaks; what is drawn wrapped on screen is one line.
class ReadOnlyText : public QAccessibleTextInterface
{
public:
    // The one thing a derived class supplies. It is fetched again for each query, so offsets
    // handed out earlier may no longer fit once the text has changed; hence the clamping in the
    // methods below. Offsets count QString's 16-bit units.
    virtual QString content() const = 0;

    QString text(int startOffset, int endOffset) const override
    {
        const QString s = content();
        // The start is clamped first because it is the lower bound for the end, and std::clamp
        // needs its bounds in order. With "abc", the range 2 to 9 becomes 2 to 3 and gives "c"; 5
        // to 1 becomes 3 to 3 and gives an empty string.
        startOffset = std::clamp(startOffset, 0, int(s.size()));
        endOffset = std::clamp(endOffset, startOffset, int(s.size()));
        return s.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(content().size()); }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                         int* endOffset) const override
    {
        // Characters, words and sentences are left to Qt, whose default works them out from text()
        // and characterCount().
        if (boundary != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textAtOffset(offset, boundary, startOffset, endOffset);
        const QString s = content();
        lineAround(s, offset, startOffset, endOffset);
        return s.mid(*startOffset, *endOffset - *startOffset);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                             int* endOffset) const override
    {
        if (boundary != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textBeforeOffset(offset, boundary, startOffset,
                                                              endOffset);
        const QString s = content();
        int start = 0, end = 0;
        lineAround(s, offset, &start, &end);
        // A line starting at 0 has none before it; offsets of -1 with an empty string say so.
        if (start == 0) {
            *startOffset = *endOffset = -1;
            return {};
        }
        // The position start - 1 is the line break that ends the previous line, and a break
        // belongs to the line it ends. In "ab\ncd\n" with offset 4 the line starts at 3, so
        // position 2 is looked up and gives 0 to 3, "ab\n".
        lineAround(s, start - 1, startOffset, endOffset);
        return s.mid(*startOffset, *endOffset - *startOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                            int* endOffset) const override
    {
        if (boundary != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textAfterOffset(offset, boundary, startOffset,
                                                             endOffset);
        const QString s = content();
        int start = 0, end = 0;
        lineAround(s, offset, &start, &end);
        // Nothing follows when the line reaches the end of the text. A final line break does not
        // count as opening a further, empty line here: in "ab\n" offset 0 gives an end of 3, which
        // is the size.
        if (end >= s.size()) {
            *startOffset = *endOffset = -1;
            return {};
        }
        // The end is exclusive, so it is already the first position of the next line.
        lineAround(s, end, startOffset, endOffset);
        return s.mid(*startOffset, *endOffset - *startOffset);
    }

    // No selection, no caret, no geometry of single characters.
    void selection(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        return {};
    }

private:
    // The line holding `offset`, its line break included.
    static void lineAround(const QString& s, int offset, int* start, int* end)
    {
        // The size itself is a valid offset, the place after the last character: in "ab\ncd"
        // offset 5 gives 3 to 5, "cd". The search backwards starts one before the offset, so that
        // an offset on a line break stays in the line it ends. Offset 0 is handled apart, because
        // lastIndexOf() takes -1 as "from the last character" and would find the last break of the
        // text.
        offset = std::clamp(offset, 0, int(s.size()));
        *start = offset > 0 ? int(s.lastIndexOf(u'\n', offset - 1)) + 1 : 0;
        const qsizetype newline = s.indexOf(u'\n', offset);
        *end = newline < 0 ? int(s.size()) : int(newline) + 1;
    }
};

// A label of the window. Its name says what it is ("Clock"); with a name set Qt no longer
// offers the label's text, so the text is offered here, read-only, as the label's content.
class AccessibleLabel : public QAccessibleWidget, public ReadOnlyText
{
public:
    explicit AccessibleLabel(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // This override hides the text(start, end) of the text interface, as both have the same name;
    // the using declaration after it makes the two overloads visible side by side.
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return content();
        return QAccessibleWidget::text(t);
    }
    using ReadOnlyText::text;

    QString content() const override { return static_cast<QLabel*>(widget())->text(); }
};

// The line being sung, a part of the words a screen reader can read on its own.
class AccessibleCurrentLine : public QAccessibleInterface, public ReadOnlyText
{
public:
    explicit AccessibleCurrentLine(LyricsView* view) : m_view(view) {}

    // There is no widget interface to fall back on here, so other interface types get null.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return nullptr;
    }
    QString content() const override { return m_view ? m_view->currentLineText() : QString(); }

    // The QPointer turns null when the view is destroyed. A client still holding this object then
    // sees it as invalid, and the methods that use the view check for null too.
    bool isValid() const override { return m_view; }
    // The line is drawn by the view and has no QObject of its own. Qt therefore cannot find this
    // interface through an object: AccessibleLyrics registers it by hand, and events about it are
    // built from the interface pointer.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override
    {
        // Looked up at each call instead of being stored, so no pointer to the parent interface
        // has to be kept valid.
        return QAccessible::queryAccessibleInterface(m_view);
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return QStringLiteral("Current line");
        if (t == QAccessible::Value)
            return content();
        return {};
    }
    using ReadOnlyText::text;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!m_view)
            return {};
        // The view gives the line in its own coordinates, with fractions. toAlignedRect() rounds
        // outwards, so the whole line is covered, and the corner is then mapped to the screen,
        // where rect() is expected to be.
        const QRect line = m_view->lineRect(m_view->currentLine()).toAlignedRect();
        return QRect(m_view->mapToGlobal(line.topLeft()), line.size());
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.readOnly = true;
        return s;
    }

private:
    QPointer<LyricsView> m_view;
};

// The words as read-only text, and the current line as its one child.
class AccessibleLyrics : public QAccessibleWidget, public ReadOnlyText
{
public:
    explicit AccessibleLyrics(LyricsView* view)
        : QAccessibleWidget(view, QAccessible::Document), m_line(new AccessibleCurrentLine(view))
    {
        // Registering hands the line over to Qt's cache, which owns it from now on under this id.
        m_lineId = QAccessible::registerAccessibleInterface(m_line);
    }
    // Deleting by id removes the line from the cache and frees it. A plain delete of m_line would
    // leave the cache with a dangling entry.
    ~AccessibleLyrics() override { QAccessible::deleteAccessibleInterface(m_lineId); }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString content() const override { return view()->wordsText(); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return content();
        // The description follows the song, which is why makeAccessible() announces a changed
        // description at each new line.
        if (t == QAccessible::Description)
            return view()->currentLineText();
        return QAccessibleWidget::text(t);
    }
    using ReadOnlyText::text;
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override { return index == 0 ? m_line : nullptr; }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child == m_line ? 0 : -1;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }
    // Still owned by the cache: valid as long as this interface lives, and not to be deleted by
    // the caller.
    AccessibleCurrentLine* line() const { return m_line; }

private:
    LyricsView* view() const { return static_cast<LyricsView*>(widget()); }
    AccessibleCurrentLine* m_line;
    QAccessible::Id m_lineId = 0;
};

// The class name Qt passes is ignored; the object's own type decides. Qt keeps the returned
// interface in its cache and deletes it, so nothing here holds on to it.
QAccessibleInterface* windowInterfaces(const QString&, QObject* object)
{
    if (auto* gauge = qobject_cast<Gauge*>(object))
        return new AccessibleGauge(gauge);
    if (auto* view = qobject_cast<LyricsView*>(object))
        return new AccessibleLyrics(view);
    auto* label = qobject_cast<QLabel*>(object);
    // The parent must already be the main window when Qt first asks. Labels elsewhere, or without
    // a parent, fail this cast and keep Qt's own interface.
    if (label && qobject_cast<FrmMain*>(label->parentWidget()))
        return new AccessibleLabel(label);
    return nullptr;
}

} // namespace

void installAccessibleInterfaces()
{
    QAccessible::installFactory(windowInterfaces); // once: Qt ignores a factory it has already
}

void makeAccessible(FrmMain& frm)
{

    // In the order of frm.Cmd: the index is the sole link between a name and its button, so
    // reordering either one alone would make buttons speak the wrong name.
    const char* const buttons[] = {
        "Start", "Stop", "Quit", "Next track", "Forward 100 milliseconds", "Restart track"};
    // The bound is written out, so a name added to the list needs it raised too, and a button at
    // that index in Cmd.
    for (int i = 0; i < 6; ++i)
        frm.Cmd[i]->setAccessibleName(QString::fromLatin1(buttons[i]));

    // On Linux Qt names a drop-down list by its value, the drive; the description says what
    // the list is.
    frm.drvList->setAccessibleName(QStringLiteral("Drive"));
    frm.drvList->setAccessibleDescription(QStringLiteral("Drive"));
    frm.dirList->setAccessibleName(QStringLiteral("Folders"));
    frm.filList->setAccessibleName(QStringLiteral("Tracks in the folder"));
    frm.BarPosition->setAccessibleName(QStringLiteral("Progress"));
    frm.LblName->setAccessibleName(QStringLiteral("Track name"));
    frm.LblTemps->setAccessibleName(QStringLiteral("Clock"));
    frm.TpsDebut->setAccessibleName(QStringLiteral("Start of the track"));
    frm.TpsEnCours->setAccessibleName(QStringLiteral("Played"));
    frm.TpsFin->setAccessibleName(QStringLiteral("End of the track"));
    frm.LblCopyrights->setAccessibleName(QStringLiteral("Credits"));
}

void makeAccessible(LyricsView& view)
{
    // New words: their name and text are read again. A new line (the view says so once a
    // line): the words' description and the current line's text change, the line told as
    // replacing the one before.
    auto told = std::make_shared<QString>();
    // Both lambdas share the last line told, and it lives as long as the connections do. The view
    // is also the context object, so its destruction ends them and the captured reference is not
    // used afterwards. The clearing comes before the early return, so that a line of the old words
    // is not reported as replaced in the new ones, even if a screen reader starts in between.
    QObject::connect(&view, &LyricsView::wordsChanged, &view, [&view, told] {
        told->clear();
        if (!QAccessible::isActive())
            return;
        QAccessibleEvent event(&view, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    });
    QObject::connect(&view, &LyricsView::currentLineChanged, &view, [&view, told] {
        const QString line = view.currentLineText();
        // With no screen reader active the query is skipped, so no interface is created just for
        // this. The cast gives null for a null pointer and for an interface of another type.
        auto* lyrics = dynamic_cast<AccessibleLyrics*>(
            QAccessible::isActive() ? QAccessible::queryAccessibleInterface(&view) : nullptr);
        if (lyrics) {
            QAccessibleEvent description(&view, QAccessible::DescriptionChanged);
            QAccessible::updateAccessibility(&description);
            // At position 0 the old line is removed and the new one inserted, as one event. The
            // stored line is updated after this block even when nobody listens, so a screen reader
            // started in mid-song gets the right predecessor.
            QAccessibleTextUpdateEvent update(lyrics->line(), 0, *told, line);
            QAccessible::updateAccessibility(&update);
        }
        *told = line;
    });
}
