// Threads of a group's listed articles. A reply names its ancestors in References (kept
// from the overview or the headers), so articles are joined through the Message-IDs they
// share, whatever their subjects say: an edited subject stays in its thread and two threads
// that merely share a subject such as "Help" stay apart. An article with no References that
// no listed article refers to falls back to its subject: it joins the first thread whose
// subject agrees with its own over the length of the shorter (case counts).
#pragma once

#include "news/news_articles.h"

#include <cstddef>
#include <string>
#include <vector>

struct NewsThread {
    std::string subject;               // of the entry that began it
    std::vector<std::size_t> entries;  // table entries, in table order
};

// The threads of the entries in state unread or read, ordered by their first entry.
std::vector<NewsThread> build_threads(const NewsGroup& g);

// The Message-IDs of a References value, oldest first.
std::vector<std::string> reference_ids(const std::string& references);

// Two subjects agree over the length of the shorter (case counts).
bool subjects_agree(const std::string& a, const std::string& b);

// Appends the stored article file of each entry to path (created when missing); entries
// without a stored file count nothing. The number of articles appended.
int save_thread(const std::string& savedir, const NewsGroup& g, const std::vector<std::size_t>& entries,
                const std::string& path);
