// NorvaneTunnel: the privileged half of Norvane, run as the Windows service
// "NorvaneTunnel" or in the foreground with "--console".
#include "service/service_main_win.h"

int main(int argc, char** argv) { return norvane::service::RunProgram(argc, argv); }
