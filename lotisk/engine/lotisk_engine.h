/* lotisk_engine: the C ABI of the Rust crate over whisper-rs (whisper.cpp) in this folder.
 *
 * It only converts types and calls the library; the settings, chunking, language checks and
 * error wording are the caller's. No panic crosses these functions.
 *
 * Errors: calls that take `char** err` fail with NULL or a negative code (whisper.cpp's own where
 * it gives one) and then set *err to a UTF-8 text owned by the caller, freed with le_free_str.
 * On success *err is left untouched.
 *
 * Threading: a le_model is used by one thread at a time (its whisper.cpp state is not shared-safe);
 * different models may run at once. le_log_set is called before the first le_model_load.
 *
 * Usage: le_log_set, le_model_load, then le_transcribe / le_detect as often as wanted,
 * le_model_free. Each result is freed by its own free function. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_model le_model; /* a whisper.cpp context and one decoding state */

/* Log levels as passed to the log callback. */
enum { LE_LOG_DEBUG = 1, LE_LOG_INFO, LE_LOG_WARN, LE_LOG_ERROR, LE_LOG_CONT };
/* `text` is borrowed for the call; a line may come in several pieces (LE_LOG_CONT continues the
 * previous one) and usually ends in "\n". Called on whichever thread logs. */
typedef void (*le_log_fn)(int level, const char* text, void* ud);

/* Routes every whisper.cpp and ggml log line to fn (NULL: drop them all). */
void le_log_set(le_log_fn fn, void* ud);

/* Loads a ggml model file. The file must be checked beforehand: whisper.cpp aborts the process on
 * some malformed files. NULL on failure. */
le_model* le_model_load(const char* ggml_path, char** err);
void le_model_free(le_model* model);

int le_model_multilingual(const le_model* model); /* 1 when the model has language tokens */
int le_model_n_vocab(const le_model* model);

int le_lang_max_id(void);         /* the highest language id whisper.cpp knows */
int le_lang_id(const char* name); /* a code ("de") or full name ("german"); -1 unknown */
const char* le_lang_str(int id);  /* the code of an id, static; NULL out of range */

/* Decoding parameters of le_transcribe; everything else stays at whisper.cpp's defaults, and the
 * library's own printing is always off. */
typedef struct {
  int best_of;
  float temperature, temperature_inc;
  float entropy_thold, logprob_thold, no_speech_thold, max_initial_ts;
  int translate, no_timestamps, token_timestamps, print_special, suppress_blank, suppress_nst;
  int n_threads;        /* 0: the engine's default */
  const char* language; /* borrowed; NULL: detect */
} le_params;

typedef struct {
  int64_t t0_cs, t1_cs; /* centiseconds from the start of the samples */
  char* text;           /* UTF-8, invalid bytes replaced by U+FFFD */
} le_seg;

typedef struct {
  int lang_id; /* the language decoded with (given or detected) */
  le_seg* segs;
  size_t n;
} le_result;

/* One whisper_full over `n` samples (16 kHz mono). 0 on success with *out filled (free it with
 * le_result_free); else negative, *out empty. No samples is an error. */
int le_transcribe(le_model* model, const float* pcm16k, size_t n, const le_params* params,
                  le_result* out, char** err);
void le_result_free(le_result* result);

/* Language detection over the first 30 s: *lang_id the most probable language, *probs the
 * probability (not log) of every id 0..le_lang_max_id(), *nprobs entries, freed with
 * le_probs_free. 0 on success, else negative. */
int le_detect(le_model* model, const float* pcm16k, size_t n, int* lang_id, float** probs,
              size_t* nprobs, char** err);
void le_probs_free(float* probs, size_t n);

void le_free_str(char* s);

#ifdef __cplusplus
}
#endif
