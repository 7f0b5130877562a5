//! A thin C ABI over whisper-rs (whisper.cpp) for lotisk's speech engine: load a ggml model, run
//! whisper_full on 16 kHz mono samples, detect the language, look language ids up, route the
//! library's log lines. Every decision (settings, chunking, languages, error wording) is the C++
//! side's; see lotisk_engine.h for the contract of each function.
//!
//! Every entry point catches panics, so none unwinds into C++. Strings handed out are allocated
//! here and freed by the matching free function here.
//!
//! The pointer arguments' contracts (valid, and for how long) are those of lotisk_engine.h.
#![allow(clippy::missing_safety_doc)]

use std::ffi::{c_char, c_int, c_void, CStr, CString};
use std::os::unix::ffi::OsStrExt;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::path::Path;
use std::ptr;

use whisper_rs::whisper_rs_sys as sys;
use whisper_rs::{FullParams, SamplingStrategy, WhisperContext, WhisperContextParameters};
use whisper_rs::{WhisperError, WhisperState};

pub const LE_LOG_DEBUG: c_int = 1;
pub const LE_LOG_INFO: c_int = 2;
pub const LE_LOG_WARN: c_int = 3;
pub const LE_LOG_ERROR: c_int = 4;
pub const LE_LOG_CONT: c_int = 5;

pub type LeLogFn = Option<unsafe extern "C" fn(level: c_int, text: *const c_char, ud: *mut c_void)>;

/// A loaded model: the context and the one state its pipeline decodes with. Not safe from two
/// threads at once (whisper.cpp's state is not).
pub struct LeModel {
    // Field order is drop order: the state goes before the context it points into.
    state: WhisperState,
    ctx: WhisperContext,
}

#[repr(C)]
pub struct LeParams {
    pub best_of: c_int,
    pub temperature: f32,
    pub temperature_inc: f32,
    pub entropy_thold: f32,
    pub logprob_thold: f32,
    pub no_speech_thold: f32,
    pub max_initial_ts: f32,
    pub translate: c_int,
    pub no_timestamps: c_int,
    pub token_timestamps: c_int,
    pub print_special: c_int,
    pub suppress_blank: c_int,
    pub suppress_nst: c_int,
    pub n_threads: c_int,
    pub language: *const c_char,
}

#[repr(C)]
pub struct LeSeg {
    pub t0_cs: i64,
    pub t1_cs: i64,
    pub text: *mut c_char,
}

#[repr(C)]
pub struct LeResult {
    pub lang_id: c_int,
    pub segs: *mut LeSeg,
    pub n: usize,
}

// Flash attention stays off: with the bundled whisper.cpp (1.8.3) on this x86 CPU it was measured
// slower for base over 60 s of speech (4 threads, OpenMP: about 8.1 s on against 4.6 s off), and off
// is whisper-rs' default too. GPU backends are not built.
const FLASH_ATTN: bool = false;

/// Sets *err to `msg` when err is not NULL.
fn set_err(err: *mut *mut c_char, msg: &str) {
    if err.is_null() {
        return;
    }
    let text = CString::new(msg.replace('\0', " ")).unwrap_or_default();
    unsafe { *err = text.into_raw() };
}

fn describe(e: &WhisperError) -> String {
    match e {
        WhisperError::InitError => "whisper.cpp could not load the model".to_string(),
        WhisperError::NoSamples => "no audio samples".to_string(),
        WhisperError::GenericError(code) => format!("whisper.cpp error {code}"),
        other => format!("{other}"),
    }
}

fn guard<T>(
    err: *mut *mut c_char,
    fail: T,
    what: &str,
    f: impl FnOnce() -> Result<T, String>,
) -> T {
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(v)) => v,
        Ok(Err(msg)) => {
            set_err(err, &msg);
            fail
        }
        Err(_) => {
            set_err(err, &format!("internal error in {what}"));
            fail
        }
    }
}

/// The engine's default thread count (whisper.cpp: min(4, hardware threads)).
fn default_threads() -> c_int {
    unsafe {
        sys::whisper_full_default_params(sys::whisper_sampling_strategy_WHISPER_SAMPLING_GREEDY)
    }
    .n_threads
    .max(1)
}

struct LogSink {
    f: unsafe extern "C" fn(c_int, *const c_char, *mut c_void),
    ud: *mut c_void,
}

unsafe extern "C" fn log_trampoline(
    level: sys::ggml_log_level,
    text: *const c_char,
    ud: *mut c_void,
) {
    let _ = catch_unwind(|| {
        if ud.is_null() || text.is_null() {
            return;
        }
        let sink = &*(ud as *const LogSink);
        let le = match level {
            sys::ggml_log_level_GGML_LOG_LEVEL_DEBUG => LE_LOG_DEBUG,
            sys::ggml_log_level_GGML_LOG_LEVEL_INFO => LE_LOG_INFO,
            sys::ggml_log_level_GGML_LOG_LEVEL_WARN => LE_LOG_WARN,
            sys::ggml_log_level_GGML_LOG_LEVEL_ERROR => LE_LOG_ERROR,
            sys::ggml_log_level_GGML_LOG_LEVEL_CONT => LE_LOG_CONT,
            _ => return,
        };
        (sink.f)(le, text, sink.ud);
    });
}

/// Routes whisper.cpp's and ggml's log lines to `f` (NULL: discard them all). The sink lives for
/// the rest of the process, as the library keeps the pointer.
#[no_mangle]
pub extern "C" fn le_log_set(f: LeLogFn, ud: *mut c_void) {
    let _ = catch_unwind(|| {
        let ptr = match f {
            Some(f) => Box::into_raw(Box::new(LogSink { f, ud })) as *mut c_void,
            None => ptr::null_mut(),
        };
        unsafe { sys::whisper_log_set(Some(log_trampoline), ptr) };
    });
}

#[no_mangle]
pub unsafe extern "C" fn le_model_load(
    ggml_path: *const c_char,
    err: *mut *mut c_char,
) -> *mut LeModel {
    guard(err, ptr::null_mut(), "le_model_load", || {
        if ggml_path.is_null() {
            return Err("no model path".to_string());
        }
        let bytes = unsafe { CStr::from_ptr(ggml_path) }.to_bytes();
        let path = Path::new(std::ffi::OsStr::from_bytes(bytes));
        let mut params = WhisperContextParameters::default();
        params.use_gpu(false).flash_attn(FLASH_ATTN);
        let ctx = WhisperContext::new_with_params(path, params).map_err(|e| describe(&e))?;
        let state = ctx
            .create_state()
            .map_err(|e| format!("create state: {}", describe(&e)))?;
        Ok(Box::into_raw(Box::new(LeModel { state, ctx })))
    })
}

#[no_mangle]
pub unsafe extern "C" fn le_model_free(model: *mut LeModel) {
    if model.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| drop(unsafe { Box::from_raw(model) })));
}

#[no_mangle]
pub unsafe extern "C" fn le_model_multilingual(model: *const LeModel) -> c_int {
    if model.is_null() {
        return 0;
    }
    catch_unwind(AssertUnwindSafe(|| {
        unsafe { &*model }.ctx.is_multilingual() as c_int
    }))
    .unwrap_or(0)
}

#[no_mangle]
pub unsafe extern "C" fn le_model_n_vocab(model: *const LeModel) -> c_int {
    if model.is_null() {
        return 0;
    }
    catch_unwind(AssertUnwindSafe(|| unsafe { &*model }.ctx.n_vocab())).unwrap_or(0)
}

#[no_mangle]
pub extern "C" fn le_lang_max_id() -> c_int {
    catch_unwind(whisper_rs::get_lang_max_id).unwrap_or(-1)
}

/// The id of a language code ("de") or full name ("german"), -1 when unknown. Unlike
/// whisper_lang_id it logs nothing for an unknown name: the caller reports that itself.
#[no_mangle]
pub unsafe extern "C" fn le_lang_id(name: *const c_char) -> c_int {
    if name.is_null() {
        return -1;
    }
    catch_unwind(|| {
        let name = unsafe { CStr::from_ptr(name) };
        let max = unsafe { sys::whisper_lang_max_id() };
        let matches = |s: *const c_char| !s.is_null() && unsafe { CStr::from_ptr(s) } == name;
        // Codes first, then full names, as whisper_lang_id looks them up.
        (0..=max)
            .find(|&id| matches(unsafe { sys::whisper_lang_str(id) }))
            .or_else(|| (0..=max).find(|&id| matches(unsafe { sys::whisper_lang_str_full(id) })))
            .unwrap_or(-1)
    })
    .unwrap_or(-1)
}

/// The code of a language id ("de"), static; NULL when out of range.
#[no_mangle]
pub extern "C" fn le_lang_str(id: c_int) -> *const c_char {
    catch_unwind(|| {
        if id < 0 || id > unsafe { sys::whisper_lang_max_id() } {
            return ptr::null();
        }
        unsafe { sys::whisper_lang_str(id) }
    })
    .unwrap_or(ptr::null())
}

fn samples<'a>(pcm: *const f32, n: usize) -> Result<&'a [f32], String> {
    if n == 0 {
        return Err("no audio samples".to_string());
    }
    if pcm.is_null() {
        return Err("no sample buffer".to_string());
    }
    if n > c_int::MAX as usize {
        return Err(format!("too many samples ({n})"));
    }
    Ok(unsafe { std::slice::from_raw_parts(pcm, n) })
}

fn full_params<'a>(p: &LeParams) -> Result<FullParams<'a, 'a>, String> {
    let mut fp = FullParams::new(SamplingStrategy::Greedy { best_of: p.best_of });
    // Nothing may reach stdout, which carries the program's replies.
    fp.set_print_realtime(false);
    fp.set_print_progress(false);
    fp.set_print_timestamps(false);
    fp.set_debug_mode(false);
    fp.set_temperature(p.temperature);
    fp.set_temperature_inc(p.temperature_inc);
    fp.set_entropy_thold(p.entropy_thold);
    fp.set_logprob_thold(p.logprob_thold);
    fp.set_no_speech_thold(p.no_speech_thold);
    fp.set_max_initial_ts(p.max_initial_ts);
    fp.set_translate(p.translate != 0);
    fp.set_no_timestamps(p.no_timestamps != 0);
    fp.set_token_timestamps(p.token_timestamps != 0);
    fp.set_print_special(p.print_special != 0);
    fp.set_suppress_blank(p.suppress_blank != 0);
    fp.set_suppress_nst(p.suppress_nst != 0);
    if p.n_threads > 0 {
        fp.set_n_threads(p.n_threads);
    }
    // set_language copies the string into a CString that whisper-rs never frees: a few bytes per
    // call, accepted.
    if p.language.is_null() {
        fp.set_language(None);
    } else {
        let lang = unsafe { CStr::from_ptr(p.language) }
            .to_str()
            .map_err(|_| "language is not UTF-8".to_string())?;
        fp.set_language(Some(lang));
    }
    Ok(fp)
}

fn free_segs(segs: *mut LeSeg, n: usize) {
    if segs.is_null() {
        return;
    }
    let segs = unsafe { Box::from_raw(ptr::slice_from_raw_parts_mut(segs, n)) };
    for s in segs.iter() {
        if !s.text.is_null() {
            drop(unsafe { CString::from_raw(s.text) });
        }
    }
}

/// whisper_full over all `n` samples; fills `out` (freed by le_result_free). 0 on success, else a
/// negative code with *err set and `out` left empty.
#[no_mangle]
pub unsafe extern "C" fn le_transcribe(
    model: *mut LeModel,
    pcm16k: *const f32,
    n: usize,
    params: *const LeParams,
    out: *mut LeResult,
    err: *mut *mut c_char,
) -> c_int {
    if out.is_null() {
        set_err(err, "no result slot");
        return -1;
    }
    unsafe {
        *out = LeResult {
            lang_id: -1,
            segs: ptr::null_mut(),
            n: 0,
        }
    };
    guard(err, -1, "le_transcribe", || {
        if model.is_null() || params.is_null() {
            return Err("no model or parameters".to_string());
        }
        let model = unsafe { &mut *model };
        let pcm = samples(pcm16k, n)?;
        let fp = full_params(unsafe { &*params })?;
        model.state.full(fp, pcm).map_err(|e| describe(&e))?;
        let segs: Vec<LeSeg> = model
            .state
            .as_iter()
            .map(|seg| {
                let text = seg
                    .to_str_lossy()
                    .map(|t| t.into_owned())
                    .unwrap_or_default();
                LeSeg {
                    t0_cs: seg.start_timestamp(),
                    t1_cs: seg.end_timestamp(),
                    text: CString::new(text).unwrap_or_default().into_raw(),
                }
            })
            .collect();
        let count = segs.len();
        let segs = Box::into_raw(segs.into_boxed_slice()) as *mut LeSeg;
        unsafe {
            *out = LeResult {
                lang_id: model.state.full_lang_id_from_state(),
                segs,
                n: count,
            };
        }
        Ok(0)
    })
}

#[no_mangle]
pub unsafe extern "C" fn le_result_free(result: *mut LeResult) {
    if result.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| {
        let r = unsafe { &mut *result };
        free_segs(r.segs, r.n);
        r.segs = ptr::null_mut();
        r.n = 0;
    }));
}

/// Language detection on the first 30 s of the samples: *lang_id is the most probable id and
/// *probs (length *nprobs = le_lang_max_id() + 1, freed by le_probs_free) the probability of every
/// id. 0 on success, else a negative code (whisper.cpp's own where it gives one) with *err set.
#[no_mangle]
pub unsafe extern "C" fn le_detect(
    model: *mut LeModel,
    pcm16k: *const f32,
    n: usize,
    lang_id: *mut c_int,
    probs: *mut *mut f32,
    nprobs: *mut usize,
    err: *mut *mut c_char,
) -> c_int {
    if lang_id.is_null() || probs.is_null() || nprobs.is_null() {
        set_err(err, "no result slot");
        return -1;
    }
    unsafe {
        *probs = ptr::null_mut();
        *nprobs = 0;
        *lang_id = -1;
    }
    let mut code = -1;
    let code_ref = &mut code;
    let ok = guard(err, false, "le_detect", || {
        if model.is_null() {
            return Err("no model".to_string());
        }
        let model = unsafe { &mut *model };
        let pcm = samples(pcm16k, n)?;
        let threads = default_threads() as usize;
        model
            .state
            .pcm_to_mel(pcm, threads)
            .map_err(|e| format!("mel spectrogram: {}", describe(&e)))?;
        match model.state.lang_detect(0, threads) {
            Ok((id, table)) => {
                let len = table.len();
                unsafe {
                    *lang_id = id;
                    *probs = Box::into_raw(table.into_boxed_slice()) as *mut f32;
                    *nprobs = len;
                }
                Ok(true)
            }
            Err(WhisperError::GenericError(c)) => {
                *code_ref = c;
                Err(format!("language detection: whisper.cpp error {c}"))
            }
            Err(e) => Err(format!("language detection: {}", describe(&e))),
        }
    });
    if ok {
        0
    } else if code < 0 {
        code
    } else {
        -1
    }
}

#[no_mangle]
pub unsafe extern "C" fn le_probs_free(probs: *mut f32, n: usize) {
    if probs.is_null() {
        return;
    }
    let _ =
        catch_unwind(|| drop(unsafe { Box::from_raw(ptr::slice_from_raw_parts_mut(probs, n)) }));
}

#[no_mangle]
pub unsafe extern "C" fn le_free_str(s: *mut c_char) {
    if s.is_null() {
        return;
    }
    let _ = catch_unwind(|| drop(unsafe { CString::from_raw(s) }));
}
