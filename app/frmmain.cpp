#include "frmmain.h"

FrmMain::FrmMain(QWidget* parent) : QWidget(parent)
{
    setWindowTitle("Quavorin");
}

FrmMain::~FrmMain() = default;

void FrmMain::Load() {}
