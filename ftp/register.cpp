#include "ftp/register.h"

void ftp_client_register() {}
