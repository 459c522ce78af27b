// main.cpp - t52_svcsetup, the service installer: exit code 0 after the
// dialog ran, 1 after a refusal (or when its run could not be set up).
#include "installer/setup/setup.h"
#include "installer/winlib/app.h"

int main() {
  InstRegisterResources();   // the program's dialog template
  return GuiRunApplication(nullptr, "", kPfSwShowNormal);
}
