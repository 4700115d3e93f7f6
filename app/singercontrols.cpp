#include "singercontrols.h"

#include "mmc.h"

#include <QAccessible>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>

namespace {

// "+3" for a key above the song's own, so that a key is never read as a count.
class KeyBox : public QSpinBox
{
public:
    using QSpinBox::QSpinBox;

protected:
    QString textFromValue(int value) const override
    {
        return value > 0 ? QStringLiteral("+%1").arg(value) : QString::number(value);
    }
};

} // namespace

SingerControls::SingerControls(Mmc& mmc, QWidget* parent) : QWidget(parent), m_mmc(mmc)
{
    setObjectName(QStringLiteral("SingerControls"));
    m_key = new KeyBox(this);
    m_key->setObjectName(QStringLiteral("Key"));
    m_key->setRange(Mmc::MinKey, Mmc::MaxKey);
    m_key->setAccessibleName(QStringLiteral("Key"));
    m_key->setAccessibleDescription(QStringLiteral("Semitones above or below the song's key"));
    m_tempo = new QSpinBox(this);
    m_tempo->setObjectName(QStringLiteral("Tempo"));
    m_tempo->setRange(Mmc::MinTempo, Mmc::MaxTempo);
    m_tempo->setSuffix(QStringLiteral(" %"));
    m_tempo->setAccessibleName(QStringLiteral("Tempo"));
    m_tempo->setAccessibleDescription(QStringLiteral("Per cent of the song's tempo"));

    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    for (auto [caption, box] :
         {std::pair{QStringLiteral("&Key"), m_key}, std::pair{QStringLiteral("T&empo"), m_tempo}}) {
        auto* label = new QLabel(caption, this);
        label->setBuddy(box);
        // Room for the whole caption: with its mnemonic, Qt sized "Tempo" a letter short.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text().remove('&')) +
                               label->fontMetrics().averageCharWidth());
        layout->addWidget(label);
        layout->addWidget(box);
    }
    layout->addStretch();

    connect(m_key, &QSpinBox::valueChanged, this, [this](int key) { m_mmc.setKey(key); });
    connect(m_tempo, &QSpinBox::valueChanged, this, [this](int tempo) { m_mmc.setTempo(tempo); });
    connect(&mmc, &Mmc::keyTempoChanged, this, &SingerControls::follow);
    follow();

    // A step is from the device's values (the key asked for last, though it may not sound yet)
    // and goes through its box, which shows it at once.
    auto step = [](QSpinBox* box, std::function<int()> now, int by) {
        return [box, now, by] { box->setValue(now() + by); };
    };
    const auto key = [this] { return m_mmc.keyAsked(); };
    const auto tempo = [this] { return m_mmc.tempo(); };
    addStep(QStringLiteral("Key up"), QKeySequence(Qt::CTRL | Qt::Key_Up), step(m_key, key, 1));
    addStep(QStringLiteral("Key down"), QKeySequence(Qt::CTRL | Qt::Key_Down),
            step(m_key, key, -1));
    addStep(QStringLiteral("Faster"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight),
            step(m_tempo, tempo, TempoStep));
    addStep(QStringLiteral("Slower"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft),
            step(m_tempo, tempo, -TempoStep));
    addStep(QStringLiteral("Song's own key and tempo"), QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        m_key->setValue(0);
        m_tempo->setValue(100);
    });
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

QAction* SingerControls::addStep(const QString& text, const QKeySequence& shortcut,
                                 const std::function<void()>& step)
{
    auto* action = new QAction(text, this);
    action->setShortcut(shortcut);
    // Anywhere in the window: the words have the focus most of the time.
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, step);
    addAction(action);
    return action;
}

// The boxes show the device's key and tempo, whoever set them: the key asked for last, until it
// sounds or goes back. Only a person's change of a box is sent to the device, so that a change
// of one value never sends the other back as it was.
void SingerControls::follow()
{
    for (auto [box, value] :
         {std::pair{m_key, m_mmc.keyAsked()}, std::pair{m_tempo, m_mmc.tempo()}}) {
        if (box->value() == value)
            continue;
        {
            const QSignalBlocker quiet(box);
            box->setValue(value);
        }
        // A screen reader is told of the new value (a spin box says nothing of its own).
        QAccessibleValueChangeEvent event(box, value);
        QAccessible::updateAccessibility(&event);
    }
}
