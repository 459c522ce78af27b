// areaentry.cpp - the global settings record.
#include "srvcore/areaentry.h"

SrvSettings gSrvSettings;
