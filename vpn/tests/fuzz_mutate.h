// One random edit of a fuzz walk: insert a run of one character from
// alphabet, erase a few bytes, or replace one byte.
#pragma once

#include <random>
#include <string>

inline void fuzz_mutate(std::string &text, std::mt19937 &rng, const std::string &alphabet, size_t max_run)
{
    size_t at = text.empty() ? 0 : rng() % text.size();
    switch (rng() % 3) {
    case 0:
        text.insert(at, std::string(1 + rng() % max_run, alphabet[rng() % alphabet.size()]));
        break;
    case 1:
        if (!text.empty())
            text.erase(at, 1 + rng() % 10);
        break;
    default:
        if (!text.empty())
            text[at] = static_cast<char>(rng() % 256);
    }
}
