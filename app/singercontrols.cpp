#include "singercontrols.h"

#include "mmc.h"

#include <QAccessible>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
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

    addStep(QStringLiteral("Key up"), QKeySequence(Qt::CTRL | Qt::Key_Up),
            [this] { m_mmc.setKey(m_mmc.key() + 1); });
    addStep(QStringLiteral("Key down"), QKeySequence(Qt::CTRL | Qt::Key_Down),
            [this] { m_mmc.setKey(m_mmc.key() - 1); });
    addStep(QStringLiteral("Faster"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight),
            [this] { m_mmc.setTempo(m_mmc.tempo() + TempoStep); });
    addStep(QStringLiteral("Slower"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft),
            [this] { m_mmc.setTempo(m_mmc.tempo() - TempoStep); });
    addStep(QStringLiteral("Song's own key and tempo"), QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        m_mmc.setKey(0);
        m_mmc.setTempo(100);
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

// The boxes show the device's key and tempo, whoever set them; a value that came from a box
// is the one it has, and goes no further.
void SingerControls::follow()
{
    for (auto [box, value] : {std::pair{m_key, m_mmc.key()}, std::pair{m_tempo, m_mmc.tempo()}}) {
        if (box->value() == value)
            continue;
        box->setValue(value);
        // A screen reader is told of the new value (a spin box says nothing of its own).
        QAccessibleValueChangeEvent event(box, value);
        QAccessible::updateAccessibility(&event);
    }
}
