// Calls a main-style parser with argv built from words (program name first).
#pragma once

#include <string>
#include <vector>

template <typename Options, typename Parser>
auto parse_words(Parser parser, const char *program, std::vector<std::string> words, Options *opt)
{
    std::vector<char *> argv;
    words.insert(words.begin(), program);
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return parser(static_cast<int>(words.size()), argv.data(), opt);
}
