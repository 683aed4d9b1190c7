"""Job-shop scheduling on CpModel("CP"): the 6 x 6 instance ft06.

Six jobs each pass through six machines in a fixed order; an operation holds
its machine for its whole duration and a machine runs one operation at a time.
Find the schedule that finishes all jobs earliest (the makespan). The instance
is Fisher and Thompson's ft06, whose optimal makespan, 55, is published.
"""
import quor

# jobs[j] is the route of job j: (machine, duration) for each operation in order.
jobs = [
    [(2, 1), (0, 3), (1, 6), (3, 7), (5, 3), (4, 6)],
    [(1, 8), (2, 5), (4, 10), (5, 10), (0, 10), (3, 4)],
    [(2, 5), (3, 4), (5, 8), (0, 9), (1, 1), (4, 7)],
    [(1, 5), (0, 5), (2, 5), (3, 3), (4, 8), (5, 9)],
    [(2, 9), (1, 3), (4, 5), (5, 4), (0, 3), (3, 1)],
    [(1, 3), (3, 3), (5, 9), (0, 10), (4, 4), (2, 1)],
]
horizon = sum(d for job in jobs for _, d in job)  # no schedule needs longer

m = quor.CpModel("CP")  # OR-tools CP-SAT
on_machine = {}  # machine -> its interval variables
last_ends = []
for j, job in enumerate(jobs):
    end_before = None
    for k, (machine, duration) in enumerate(job):
        start = m.addVar(0, horizon, quor.INTEGER, f"start{j}_{k}")
        end = m.addVar(0, horizon, quor.INTEGER, f"end{j}_{k}")
        interval = m.newIntervalVar(start, duration, end, name=f"op{j}_{k}")  # start + duration == end
        on_machine.setdefault(machine, []).append(interval)
        if end_before is not None:
            m.addConstr(start >= end_before)  # operations of a job run in order
        end_before = end
    last_ends.append(end_before)
for intervals in on_machine.values():
    m.addCpNoOverlap(intervals)  # one operation at a time on each machine
makespan = m.addVar(0, horizon, quor.INTEGER, "makespan")
m.addCpGenConstrMax(makespan, last_ends)
m.setObjective(makespan)
status = m.optimize(quor.MINIMIZE)

print("status:", status.name)
print("makespan:", round(makespan.X))
for j in range(len(jobs)):
    print(f"  job {j} ends at {round(last_ends[j].X)}")
