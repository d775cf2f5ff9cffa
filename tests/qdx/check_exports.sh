#!/usr/bin/env bash
# libqdx.so must define exactly the 47 qdx_ functions and nothing else;
# libkelta.so exactly its f_ (and, once present, m_) functions.
set -u
qdx=$1 kelta=$2
expected_qdx="qdx_add_lst qdx_cls_cur qdx_cls_idx qdx_cls_wks qdx_cre_arr qdx_cre_idx
qdx_cre_lst qdx_cre_wks qdx_dbg_idx qdx_del_dat qdx_del_ids qdx_del_idx qdx_del_lst
qdx_del_wks qdx_exe_cur qdx_exp_dmp qdx_get_cnt qdx_get_dat qdx_get_err qdx_get_ixi
qdx_get_ixl qdx_get_key qdx_get_mtd qdx_get_ver qdx_get_wki qdx_imp_dmp qdx_ini_drv
qdx_int_cur qdx_mov_cur qdx_opn_idx qdx_opn_wks qdx_pre_all qdx_pre_and qdx_pre_btc
qdx_pre_ftc qdx_pre_ktc qdx_pre_mtc qdx_pre_ztc qdx_rel_lst qdx_sch_ton qdx_set_sfn
qdx_syn_cch qdx_tem_drv qdx_ton_end qdx_upd_mtd qdx_clr_idx qdx_ins_dat"
expected_kelta="f_mkdir f_rmdir f_create f_remove f_open f_close f_read f_write f_seek f_is_exist f_get_size"
# Symbols the toolchain itself defines in every shared object.
toolchain='^(_init|_fini|_edata|_end|__bss_start)$'
fail=0
check() {
    local lib=$1 expected=$2 extra_ok=$3
    local have want
    have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev "$toolchain" | sort)
    want=$(printf '%s\n' $expected | sort)
    if [ -n "$extra_ok" ]; then have=$(printf '%s\n' "$have" | grep -Ev "$extra_ok"); fi
    if [ "$have" != "$want" ]; then
        echo "exports of $lib differ:"; diff <(echo "$want") <(echo "$have"); fail=1
    else
        echo "$lib exports $(echo "$have" | wc -l) functions as expected"
    fi
}
[ "$(printf '%s\n' $expected_qdx | sort -u | wc -l)" -eq 47 ] || { echo "expected list is not 47 names"; exit 1; }
check "$qdx" "$expected_qdx" ""
# The in-memory m_ functions may be exported beside the f_ ones.
check "$kelta" "$expected_kelta" '^m_(init|mkdir|rmdir|create|remove|open|close|read|write|seek|is_exist|get_size)$'
exit $fail
