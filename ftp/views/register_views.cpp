#include "ftp/views/register_views.h"

void ftp_views_register() {}
