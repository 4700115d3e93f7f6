#include "accessibility.h"

#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"
#include "frmmain.h"
#include "gauge.h"
#include "progress.h"

#include <QAccessibleWidget>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <algorithm>

namespace {

// The bar as a read-only progress bar on its own scale of 0 to 1000.
class AccessibleGauge : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit AccessibleGauge(Gauge* gauge) : QAccessibleWidget(gauge, QAccessible::ProgressBar) {}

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

    QVariant currentValue() const override { return gauge()->value(); }
    void setCurrentValue(const QVariant&) override {} // the bar follows the track alone
    QVariant maximumValue() const override { return Gauge::Max; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }

private:
    Gauge* gauge() const { return static_cast<Gauge*>(widget()); }
};

// A label of the window. Its name says what it is ("Clock"); with a name set Qt no longer
// offers the label's text, so the text is offered here, read-only, as the label's content.
class AccessibleLabel : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit AccessibleLabel(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return content();
        return QAccessibleWidget::text(t);
    }

    QString text(int startOffset, int endOffset) const override
    {
        const QString s = content();
        startOffset = std::clamp(startOffset, 0, int(s.size()));
        endOffset = std::clamp(endOffset, startOffset, int(s.size()));
        return s.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(content().size()); }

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
    QString content() const { return static_cast<QLabel*>(widget())->text(); }
};

QAccessibleInterface* windowInterfaces(const QString&, QObject* object)
{
    if (auto* gauge = qobject_cast<Gauge*>(object))
        return new AccessibleGauge(gauge);
    auto* label = qobject_cast<QLabel*>(object);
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

    const char* const buttons[] = {
        "Start", "Stop", "Quit", "Next track", "Forward 100 milliseconds", "Restart track"};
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
