// The release notes that ship with the page: shown on the update dialog's
// history tab when the service's notes cannot be read at all. Test builds
// carry their own, longer list.
const PRODUCTION = [
  { version: '0.1.1', date: '2026-12-01',
    notes: '正式版登录页移除服务环境选择，统一连接正式服务。安装向导和客户端窗口统一显示「Valtmoren跨境工具箱桌面端」。' },
  { version: '0.1.0', date: '2026-12-01',
    notes: '支持 Temu 全托店铺定时上传合规信息、微信绑定和订阅推送经营日报。浏览器管理可查看连接状态和当前执行设备。客户端支持检查正式版本更新。' },
];

const TEST_BUILD = [
  { version: '0.1.59', date: '2026-12-01',
    notes: '插件包统一通过「下载并导入」更新，可查看浏览器插件的安装来源。订阅推送的推广费仅统计有销量的商品，保存校验显示在弹窗顶部。本机没有执行权时，即使账号只有一条设备登录记录，也可查看和切换执行设备。' },
  { version: '0.1.51', date: '2026-11-30',
    notes: '浏览器管理在同一账号有多台设备登录时显示当前执行设备。只有一台设备时隐藏该提示，仍可在运行诊断查看执行设备。' },
  { version: '0.1.49', date: '2026-11-30', notes: '上传合规信息的四项筛选使用插件返回的名称。浏览器管理为 360、紫鸟和站斧提供「打开后台」入口。' },
  { version: '0.1.48', date: '2026-11-30', notes: '店铺选择器将「刷新店铺」放到「全选」右侧。' },
  { version: '0.1.47', date: '2026-11-30', notes: '跨店共用合规模板可从当前账号绑定的其他全托店铺选取。' },
  { version: '0.1.46', date: '2026-11-30', notes: '上传实拍图的执行范围展示完整筛选项，并标明当前可用的 SPU 筛选。' },
  { version: '0.1.45', date: '2026-11-30', notes: '修复订阅推送启用计划时的错误提示。当前电脑未被指定为执行设备时，会提示查看或切换执行设备。' },
  { version: '0.1.44', date: '2026-11-30', notes: '修复定时任务按月重复时日期选择框被挤窄的问题。日期列表按窗口宽度换行，全选时显示简洁摘要。' },
  { version: '0.1.43', date: '2026-11-30', notes: '定时任务的实拍图按位置显示缩略图，编辑已保存任务时也可查看本机图片。' },
  { version: '0.1.42', date: '2026-11-30', notes: '修复导入插件 ZIP 时碰到后台任务检查就立即失败的问题。客户端会等待检查结束后继续导入。' },
  { version: '0.1.41', date: '2026-11-30', notes: '插件包管理可检查各个 Chrome 和 Edge 配置的插件安装来源，并打开扩展管理页确认更新。' },
  { version: '0.1.40', date: '2026-11-30', notes: '优化客户端更新弹窗。并排显示当前版本和可用版本，下载进度更清楚，长更新说明可独立滚动。' },
  { version: '0.1.39', date: '2026-11-27', notes: '优化桌面端页面组织。工具箱子窗口按需加载，定时任务和订阅推送日志统一管理。' },
  { version: '0.1.0', date: '', notes: '新增桌面设备配对和店铺授权管理。' },
];

export const builtinReleaseNotes = (isUat) => (isUat ? TEST_BUILD : PRODUCTION);
