// Searching the stored articles of a group for an author or a subject.
#pragma once

#include "news/news_articles.h"

#include <string>
#include <vector>

struct ArticleSearchHit {
    std::string group;
    ArticleNumber number = 0;
    std::string subject;  // without "Re:" prefixes
    std::string from, reply_to, date, message_id;
};

// Every stored article of group whose From contains user and whose Subject contains
// subject (case ignored; an empty text asks nothing), in article order; an article whose
// Message-ID an earlier hit had is left out. False when the group directory cannot be set
// up (it is created when missing).
bool search_stored_articles(const std::string& savedir, const std::string& group, const std::string& user,
                            const std::string& subject, std::vector<ArticleSearchHit>& hits);
