#pragma once

#include <QPushButton>

// A command button that Return and the keypad's Enter press, as Space does, while it has the
// focus. It is no default button: Enter acts only on the button that has the focus.
class CommandButton : public QPushButton
{
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
