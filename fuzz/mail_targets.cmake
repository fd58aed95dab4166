# Mail decoding: the message line processor in each mode, and the line decoders with the
# charset and encoded-word helpers. Included from fuzz/CMakeLists.txt.
tv_fuzz_target(fuzz_mime_message mime_message.cpp LIBS tv_mime tv_fuzz_support)
tv_fuzz_target(fuzz_mime_decoders mime_decoders.cpp LIBS tv_mime tv_fuzz_support)
tv_fuzz_target(fuzz_smtp_reply smtp_reply.cpp LIBS tv_mail_send tv_fuzz_support)
