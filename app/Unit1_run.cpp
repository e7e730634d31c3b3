#include "app/Unit1.h"

void TForm1::Button1Click() {}

void TForm1::btnstartClick() {}

void TForm1::btnstopClick() {}
