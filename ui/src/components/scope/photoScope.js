// The photo section of the scope dialog as one composable: the slot table,
// the slot editor with its pending list, uploads of raw bytes one at a time
// and the preview cache. The dialog owns the working copy (`copy`) and asks
// here whether an editor is open and whether the photos pass the check.
import { computed, reactive, watch } from 'vue';
import { cloudSaveTaskPhoto, cloudTaskPhotoPreview, failureText } from '../../commands.js';
import { PHOTO_SLOTS } from '../../rulesModel.js';

export const MAX_PHOTO_BYTES = 716800;
export const PHOTO_CHECK_MESSAGE = '请选择追加图片，并为至少一个位置添加本机实拍图。';
const SLOT_LABELS = {
  productFront: '正视图', productSide: '侧视图', productLabel: '标签图', productOther: '其他',
  packageFront: '正视图', packageSide: '侧视图', packageLabel: '标签图', packageOther: '其他', manual: '说明书',
};
const slot = (key) => ({ key, label: SLOT_LABELS[key], limit: PHOTO_SLOTS[key] });
export const PHOTO_GROUPS = Object.freeze([
  { heading: '商品主体实拍图', slots: ['productFront', 'productSide', 'productLabel', 'productOther'].map(slot) },
  { heading: '商品外包装实拍图', slots: ['packageFront', 'packageSide', 'packageLabel', 'packageOther'].map(slot) },
  { heading: '上传随附文件实拍图', slots: ['manual'].map(slot) },
]);
export const UNAVAILABLE = Symbol('unavailable');
const unique = (refs) => [...new Set(refs)];

// `context`: { copy: () => working copy or null, owner: () => account id,
// open: () => boolean, action: () => action text, clearMessage }.
export function usePhotoScope(context) {
  const state = reactive({ openSlot: null, pending: [], slotError: '', uploading: false, previews: {} });
  let editorGeneration = 0;

  const refsOf = (key) => {
    const refs = context.copy()?.imageRefs?.[key];
    return Array.isArray(refs) ? refs : [];
  };
  const slotView = (entry) => ({ ...entry, count: refsOf(entry.key).length, cover: refsOf(entry.key)[0] ?? null });
  const previewSet = computed(() => {
    if (context.action() !== 'photos' || !context.open()) return [];
    const covers = PHOTO_GROUPS.flatMap((group) => group.slots.map((entry) => refsOf(entry.key)[0])).filter(Boolean);
    return unique([...covers, ...(state.openSlot ? state.pending : [])]);
  });

  function openSlot(entry) {
    editorGeneration += 1;
    state.openSlot = entry;
    state.pending = [...refsOf(entry.key)];
    state.slotError = '';
  }

  function closeEditor() {
    editorGeneration += 1;
    state.openSlot = null;
    state.pending = [];
    state.slotError = '';
  }

  async function addFiles(input) {
    const files = [...(input.files ?? [])];
    input.value = '';
    const owner = context.owner();
    const entry = state.openSlot;
    if (!owner || !entry || files.length === 0 || state.uploading) return;
    state.slotError = '';
    if (state.pending.length + files.length > entry.limit || files.some((file) => file.size > MAX_PHOTO_BYTES)) {
      state.slotError = `此位置最多 ${entry.limit} 张图片，单张最大 700 KiB。`;
      return;
    }
    const noted = editorGeneration;
    state.uploading = true;
    try {
      const stored = [];
      for (const file of files) stored.push(String(await cloudSaveTaskPhoto(await file.arrayBuffer(), owner)));
      if (noted !== editorGeneration || owner !== context.owner()) return;
      for (const reference of stored) if (state.previews[reference] === UNAVAILABLE) delete state.previews[reference];
      state.pending = unique([...state.pending, ...stored]);
    } catch (error) {
      if (noted === editorGeneration) state.slotError = failureText(error, '图片保存失败。');
    } finally {
      state.uploading = false;
    }
  }

  function removeAt(index) {
    state.pending.splice(index, 1);
  }

  function apply() {
    const working = context.copy();
    working.imageRefs = { ...(working.imageRefs ?? {}), [state.openSlot.key]: [...state.pending] };
    closeEditor();
    context.clearMessage?.();
  }

  function emptyPreviews() {
    state.previews = {};
  }

  function markUnavailable(reference) {
    state.previews[reference] = UNAVAILABLE;
  }

  const check = () => {
    const working = context.copy();
    const images = working?.imageRefs ?? {};
    const any = Object.values(images).some((refs) => Array.isArray(refs) && refs.length > 0);
    return working?.photoMode === 'append' && any ? null : PHOTO_CHECK_MESSAGE;
  };

  let previewRun = 0;
  watch([() => previewSet.value.join('\n'), () => context.owner(), () => context.copy()], async () => {
    previewRun += 1;
    const run = previewRun;
    const owner = context.owner();
    if (!owner) return;
    for (const reference of previewSet.value) {
      if (run !== previewRun) return;
      if (reference in state.previews) continue;
      let source;
      try {
        source = await cloudTaskPhotoPreview(owner, reference);
      } catch {
        source = UNAVAILABLE;
      }
      if (run !== previewRun) return;
      state.previews[reference] = typeof source === 'string' ? source : UNAVAILABLE;
    }
  });

  const setMode = (mode) => { context.copy().photoMode = mode; };

  return reactive({
    state, previewSet, setMode, slotView, openSlot, closeEditor, addFiles, removeAt, apply, emptyPreviews, markUnavailable, check,
  });
}
