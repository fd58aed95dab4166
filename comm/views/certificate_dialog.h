// The question the TLS layer asks about a certificate that failed its check.
#pragma once

#include "comm/tls.h"
#include "platform/window.h"

// Resource number and controls of the dialog.
enum : int {
    kTlsCertificateDialog = 1200,
    kTlsCertHeading = 1201,
    kTlsCertWhy = 1202,
    kTlsCertSubject = 1203,
    kTlsCertIssuer = 1204,
    kTlsCertValidity = 1205,
    kTlsCertFingerprint = 1206,
    kTlsCertConnectOnce = 1210,
    kTlsCertAlwaysTrust = 1211,
};

// Shows the dialog (modal, the program's queue keeps flowing); Cancel is the default, and a
// dialog nobody can see is cancelled.
TlsAnswer tls_certificate_dialog(Hwnd owner, const TlsCertificateFacts& facts);
// Makes the dialog the TLS layer's question.
void tls_certificate_dialog_register();
