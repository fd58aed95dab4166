#include "lpr/register.h"

void lpr_register() {}
