#pragma once

#include <QList>
#include <QWidget>

#include <functional>

class Mmc;
class QAction;
class QSpinBox;

// The singer's controls, for the Lyrics window: "Key" in semitones and "Tempo" in per cent,
// two spin boxes that follow the device whatever else sets them. Their actions (key up and
// down, faster and slower, the song's own key and tempo again) have shortcuts that work
// anywhere in the window the controls are in, and make the controls' context menu:
//   Ctrl+Up / Ctrl+Down   key a semitone up / down
//   Ctrl+] / Ctrl+[       tempo TempoStep % faster / slower
//   Ctrl+R                key 0 and 100 % again
class SingerControls : public QWidget
{
    Q_OBJECT
public:
    static constexpr int TempoStep = 5;

    explicit SingerControls(Mmc& mmc, QWidget* parent = nullptr);

    QSpinBox* keyBox() const { return m_key; }
    QSpinBox* tempoBox() const { return m_tempo; }

private:
    QAction* addStep(const QString& text, const QKeySequence& shortcut,
                     const std::function<void()>& step);
    void follow();

    Mmc& m_mmc;
    QSpinBox* m_key = nullptr;
    QSpinBox* m_tempo = nullptr;
};
